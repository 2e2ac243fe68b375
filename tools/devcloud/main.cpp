// devcloud: the local reference cloud for tests and the demo. Listens on 127.0.0.1 only.
//
//   devcloud [--port N] [--tls-port N --cert server.pem --key server.key]
//            [--state FILE] [--public-origin URL]
//
// Port 0 picks a free port; the URLs actually served are printed, one line each, as
// "devcloud: http://127.0.0.1:<port>" and "devcloud: https://127.0.0.1:<port>".
// Stops on SIGINT or SIGTERM.

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/linux/monotonic_clock.hpp"
#include "tools/devcloud/dev_cloud.hpp"
#include "tools/devcloud/routes.hpp"

namespace {

struct Options {
  int port = 8080;
  std::optional<int> tlsPort;
  std::string certificate;
  std::string key;
  std::optional<std::string> stateFile;
  std::optional<std::string> publicOrigin;
};

int portNumber(std::string_view text) {
  int value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) {
    throw std::invalid_argument("not a port number: " + std::string(text));
  }
  return value;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << "usage: devcloud [--port N] [--tls-port N --cert PEM --key PEM] "
                   "[--state FILE] [--public-origin URL]\n";
      std::exit(0);
    }
    if (i + 1 >= argc) throw std::invalid_argument("missing value after " + std::string(flag));
    const std::string value = argv[++i];
    if (flag == "--port") options.port = portNumber(value);
    else if (flag == "--tls-port") options.tlsPort = portNumber(value);
    else if (flag == "--cert") options.certificate = value;
    else if (flag == "--key") options.key = value;
    else if (flag == "--state") options.stateFile = value;
    else if (flag == "--public-origin") options.publicOrigin = value;
    else throw std::invalid_argument("unknown option " + std::string(flag));
  }
  if (options.tlsPort && (options.certificate.empty() || options.key.empty())) {
    throw std::invalid_argument("--tls-port needs --cert and --key (scripts/make-test-ca makes them)");
  }
  return options;
}

int bind(httplib::Server& server, int port) {
  constexpr const char* kLoopback = "127.0.0.1";
  // Headers and body go out in separate writes; without this each answer waits for the
  // client's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  if (port == 0) return server.bind_to_any_port(kLoopback);
  return server.bind_to_port(kLoopback, port) ? port : -1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);

    // Signals are taken by sigwait below, never by the server threads.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    httplib::Server http;
    const int port = bind(http, options.port);
    if (port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options.port));
    std::unique_ptr<httplib::SSLServer> https;
    int tlsPort = 0;
    if (options.tlsPort) {
      https = std::make_unique<httplib::SSLServer>(options.certificate.c_str(), options.key.c_str());
      if (!https->is_valid()) throw std::runtime_error("cannot load the TLS certificate or key");
      tlsPort = bind(*https, *options.tlsPort);
      if (tlsPort <= 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(*options.tlsPort));
      }
    }

    const zavel::platform::linux::MonotonicClock clock;
    const std::string origin = options.publicOrigin.value_or("http://127.0.0.1:" + std::to_string(port));
    std::optional<std::filesystem::path> stateFile;
    if (options.stateFile) stateFile = *options.stateFile;
    zavel::devcloud::DevCloud cloud(clock, origin, stateFile);
    zavel::devcloud::addRoutes(http, cloud);
    if (https) zavel::devcloud::addRoutes(*https, cloud);

    std::thread plain([&] { http.listen_after_bind(); });
    std::thread secure;
    if (https) secure = std::thread([&] { https->listen_after_bind(); });
    std::cout << "devcloud: http://127.0.0.1:" << port << std::endl;
    if (https) std::cout << "devcloud: https://127.0.0.1:" << tlsPort << std::endl;
    std::cout << "devcloud: parent page " << origin << "/admin" << std::endl;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    // stop() only takes effect once the accept loop runs.
    while (!http.is_running()) std::this_thread::yield();
    http.stop();
    if (https) {
      while (!https->is_running()) std::this_thread::yield();
      https->stop();
    }
    plain.join();
    if (secure.joinable()) secure.join();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "devcloud: " << error.what() << std::endl;
    return 1;
  }
}
