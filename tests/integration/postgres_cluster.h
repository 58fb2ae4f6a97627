// A throwaway PostgreSQL 15 cluster for tests: initdb into a temporary
// directory, a server listening only on a Unix socket in that directory, and
// an immediate stop with the directory removed when the object is destroyed.
// PostgreSQL refuses to run as root, so under root the server runs as the
// "postgres" account (runuser).
#ifndef CRYPTO_ENGINE_TESTS_INTEGRATION_POSTGRES_CLUSTER_H_
#define CRYPTO_ENGINE_TESTS_INTEGRATION_POSTGRES_CLUSTER_H_

#include <memory>
#include <string>

namespace cryptoengine::testing {

class PostgresCluster {
 public:
  // Whether the server binaries are installed (Debian package postgresql).
  static bool Installed();

  // A running cluster, or null with the reason in `why`.
  static std::unique_ptr<PostgresCluster> Start(std::string& why);

  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // A libpq connection string for the superuser's "postgres" database.
  std::string ConnectionString() const;

  // Runs the SQL script `sql` with psql and returns the rows, fields
  // separated by \x1f and rows ended by \x1e; a failing script fails the
  // current test.
  std::string Query(const std::string& sql);

 private:
  explicit PostgresCluster(std::string dir) : dir_(std::move(dir)) {}
  std::string Data() const { return dir_ + "/data"; }
  // Runs `command` under the server's account, appending its output to
  // `log`.
  bool Run(const std::string& command, const std::string& log) const;

  const std::string dir_;
  std::string run_as_;
  bool started_ = false;
};

}  // namespace cryptoengine::testing

#endif  // CRYPTO_ENGINE_TESTS_INTEGRATION_POSTGRES_CLUSTER_H_
