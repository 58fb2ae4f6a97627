/*
 * Runs a private PostgreSQL server through its command-line tools, each started as a shell
 * command. Start settles the directory's owner and run_as_ before the first tool runs, since every
 * later command depends on both. The object owns the directory from its construction, and started_
 * tells the destructor whether a server has to be stopped first.
 */
#include "postgres_cluster.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace cryptoengine::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kPostgresBin[] = "/usr/lib/postgresql/15/bin";

}  // namespace

bool PostgresCluster::Installed() {
  return fs::exists(fs::path(kPostgresBin) / "initdb");
}

std::unique_ptr<PostgresCluster> PostgresCluster::Start(std::string& why) {
  if (!Installed()) {
    why = std::string("PostgreSQL server binaries not found in ") +
          kPostgresBin + " (Debian package postgresql)";
    return nullptr;
  }
  char dir_template[] = "/tmp/ce-pg-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    why = "cannot create a temporary directory";
    return nullptr;
  }
  // From here every early return destroys pg, which removes the directory; started_ is still
  // false, so no stop is tried.
  std::unique_ptr<PostgresCluster> pg(new PostgresCluster(dir_template));
  if (geteuid() == 0) {
    const passwd* account = getpwnam("postgres");
    if (account == nullptr) {
      why = "running as root and there is no \"postgres\" account";
      return nullptr;
    }
    // mkdtemp creates the directory with mode 0700, so without this the other account could not
    // enter it.
    if (chown(pg->dir_.c_str(), account->pw_uid, account->pw_gid) != 0) {
      why = "cannot hand the temporary directory to \"postgres\"";
      return nullptr;
    }
    pg->run_as_ = "runuser -u postgres -- ";
  }
  const std::string bin = kPostgresBin;
  // The tools' output goes to `log` (written by this process), the
  // server's to server.log (written by the server's account).
  const std::string log = pg->dir_ + "/tools.log";
  // -N and -F skip syncing to disk, which a throwaway cluster can do without; -w holds pg_ctl
  // until the server accepts connections.
  if (!pg->Run(bin + "/initdb -D " + pg->Data() +
                   " -U postgres -A trust -E UTF8 --locale=C.UTF-8 -N",
               log) ||
      !pg->Run(bin + "/pg_ctl -D " + pg->Data() + " -l " + pg->dir_ +
                   "/server.log -w -o \"-k " + pg->dir_ +
                   " -c listen_addresses= -F\" start",
               log)) {
    // The log has to be read before returning, because destroying pg deletes it.
    std::ifstream in(log);
    why = "starting PostgreSQL failed: ";
    why.append(std::istreambuf_iterator<char>(in), {});
    return nullptr;
  }
  pg->started_ = true;
  return pg;
}

PostgresCluster::~PostgresCluster() {
  if (started_) {
    // -w waits for the server to be gone, so that it no longer writes into the directory being
    // removed.
    Run(std::string(kPostgresBin) + "/pg_ctl -D " + Data() +
            " -m immediate -w stop",
        "/dev/null");
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string PostgresCluster::ConnectionString() const {
  return "host=" + dir_ + " user=postgres dbname=postgres";
}

std::string PostgresCluster::Query(const std::string& sql) {
  const std::string script = dir_ + "/query.sql";
  std::ofstream(script) << sql;
  chmod(script.c_str(), 0644);
  // popen runs sh, while the $'\x1f' quoting belongs to bash, hence the inner bash -c.
  const std::string command = run_as_ + std::string(kPostgresBin) +
                              "/psql -X -q -At -v ON_ERROR_STOP=1 -h " + dir_ +
                              " -U postgres -d postgres -F $'\\x1f'" +
                              " -R $'\\x1e' -f " + script;
  std::string out;
  FILE* pipe = popen(("bash -c \"" + command + "\"").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) {
    out.append(buf, n);
  }
  EXPECT_EQ(pclose(pipe), 0) << "psql failed";
  return out;
}

bool PostgresCluster::Run(const std::string& command,
                          const std::string& log) const {
  return std::system((run_as_ + command + " >> " + log + " 2>&1").c_str()) == 0;
}

}  // namespace cryptoengine::testing
