// A thin gRPC client of the service's contract (proto/grpc), on
// @grpc/grpc-js with the .proto files loaded at run time. Every call carries
// an "x-request-id" (the caller's, or a fresh UUID) and a deadline; TLS is
// optional, with a client certificate for mutual TLS.

import { randomUUID } from "node:crypto";
import { once } from "node:events";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import * as grpc from "@grpc/grpc-js";
import * as protoLoader from "@grpc/proto-loader";

export interface TlsOptions {
  rootCerts?: Buffer; // PEM; the system's roots when absent
  privateKey?: Buffer; // PEM, with certChain for mutual TLS
  certChain?: Buffer;
  serverName?: string; // to check the certificate against, when not the host
}

export interface ClientOptions {
  address: string; // host:port
  tls?: TlsOptions; // plaintext when absent
  deadlineMs?: number; // per call; 10 s when absent
}

export interface CallOptions {
  requestId?: string;
  deadlineMs?: number;
}

export interface UnaryResult<Res> {
  response: Res;
  trailers: grpc.Metadata;
}

// The .proto files the build copies beside the compiled code.
const PROTO_ROOT = join(dirname(fileURLToPath(import.meta.url)), "..", "proto");

function loadService(): grpc.ServiceClientConstructor {
  const definition = protoLoader.loadSync(
    "proto/grpc/crypto_engine_service.proto",
    { includeDirs: [PROTO_ROOT], longs: Number, defaults: true, oneofs: true },
  );
  const loaded = grpc.loadPackageDefinition(definition) as unknown as {
    qm_crypto_engine: { CryptoEngineService: grpc.ServiceClientConstructor };
  };
  return loaded.qm_crypto_engine.CryptoEngineService;
}

type Callback<Res> = (error: grpc.ServiceError | null, response: Res) => void;
type UnaryMethod = (
  request: unknown,
  metadata: grpc.Metadata,
  options: grpc.CallOptions,
  callback: Callback<unknown>,
) => grpc.ClientUnaryCall;
type StreamMethod = (
  metadata: grpc.Metadata,
  options: grpc.CallOptions,
) => grpc.ClientDuplexStream<unknown, unknown>;

export class CryptoEngineClient {
  private readonly client: grpc.Client;
  private readonly deadlineMs: number;

  constructor(options: ClientOptions) {
    const tls = options.tls;
    const credentials = tls
      ? grpc.credentials.createSsl(
          tls.rootCerts ?? null,
          tls.privateKey ?? null,
          tls.certChain ?? null,
        )
      : grpc.credentials.createInsecure();
    const channelOptions: grpc.ChannelOptions = tls?.serverName
      ? { "grpc.ssl_target_name_override": tls.serverName }
      : {};
    const Service = loadService();
    this.client = new Service(options.address, credentials, channelOptions);
    this.deadlineMs = options.deadlineMs ?? 10_000;
  }

  close(): void {
    this.client.close();
  }

  // One unary call by its method name in the contract ("CreateSession").
  unary<Res>(
    method: string,
    request: unknown,
    options: CallOptions = {},
  ): Promise<UnaryResult<Res>> {
    const fn = this.method<UnaryMethod>(method);
    return new Promise((resolve, reject) => {
      let response: Res;
      const call = fn(
        request,
        this.metadata(options),
        this.callOptions(options),
        (error, reply) => {
          if (error) reject(error);
          else response = reply as Res;
        },
      );
      // The trailers come with the status, after the reply.
      call.on("status", (status: grpc.StatusObject) => {
        if (status.code === grpc.status.OK) {
          resolve({ response, trailers: status.metadata });
        }
      });
    });
  }

  // One bidirectional streaming call: sends `requests` (waiting while the
  // transport is full) and yields the replies. Fails with the call's
  // status when it does not end OK.
  async *stream<Res>(
    method: string,
    requests: AsyncIterable<unknown> | Iterable<unknown>,
    options: CallOptions = {},
  ): AsyncGenerator<Res, grpc.Metadata> {
    const call = this.method<StreamMethod>(method)(
      this.metadata(options),
      this.callOptions(options),
    );
    const status = once(call, "status") as Promise<[grpc.StatusObject]>;
    status.catch(() => {}); // a failed call reports through its replies
    let sendError: unknown;
    const sending = (async () => {
      for await (const request of requests) {
        if (!call.write(request)) await once(call, "drain");
      }
      call.end();
    })().catch((error: unknown) => {
      sendError = error; // the requests' own failure, reported first
      call.cancel();
    });
    try {
      for await (const reply of call) yield reply as Res;
      await sending;
      if (sendError) throw sendError;
      const [end] = await status;
      return end.metadata;
    } catch (error) {
      throw sendError ?? error;
    } finally {
      call.cancel(); // a no-op once the call has ended
    }
  }

  private method<F>(name: string): F {
    const fn = (this.client as unknown as Record<string, unknown>)[name];
    if (typeof fn !== "function") throw new TypeError(`no method ${name}`);
    return (fn as (...args: unknown[]) => unknown).bind(this.client) as F;
  }

  private metadata(options: CallOptions): grpc.Metadata {
    const metadata = new grpc.Metadata();
    metadata.set("x-request-id", options.requestId ?? randomUUID());
    return metadata;
  }

  private callOptions(options: CallOptions): grpc.CallOptions {
    return { deadline: Date.now() + (options.deadlineMs ?? this.deadlineMs) };
  }
}
