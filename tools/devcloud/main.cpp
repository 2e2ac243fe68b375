// devcloud: the local reference cloud for tests and the demo. Listens on 127.0.0.1 only.
//
//   devcloud [--port N] [--tls-port N --cert server.pem --key server.key]
//            [--state FILE] [--public-origin URL]
//
// Exits 64 on a usage error, 1 when it cannot start (a port taken, a state file it cannot
// read), 0 after SIGINT or SIGTERM.
//
// Port 0 picks a free port; the URLs actually served are printed, one line each, as
// "devcloud: http://127.0.0.1:<port>" and "devcloud: https://127.0.0.1:<port>".
// Stops on SIGINT or SIGTERM.

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/command_line.hpp"
#include "platform/linux/monotonic_clock.hpp"
#include "tools/devcloud/dev_cloud.hpp"
#include "tools/devcloud/loopback_listener.hpp"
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

// Absent to go on, otherwise the status to exit with.
std::optional<int> parse(int argc, char** argv, Options& options) {
  CLI::App app{
      "The local reference cloud for tests and the demo: the device API and the "
      "parent's page (/admin), on 127.0.0.1 only.",
      "devcloud"};
  zavel::CommandLine::prepare(app);
  // A repeated option takes its last value, so a wrapper's defaults can be overridden.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--port", options.port, "HTTP port; 0 picks a free one")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  auto* tls = app.add_option("--tls-port", options.tlsPort, "HTTPS port; 0 picks a free one")
                  ->type_name("N")
                  ->check(CLI::Range(0, 65535));
  auto* certificate = app.add_option("--cert", options.certificate,
                                     "the server's PEM certificate chain (scripts/make-test-ca)")
                          ->type_name("PEM");
  auto* key = app.add_option("--key", options.key, "the server's PEM key")->type_name("PEM");
  tls->needs(certificate)->needs(key);
  app.add_option("--state", options.stateFile,
                 "keep the state in FILE (mode 0600: it holds every device key)")
      ->type_name("FILE");
  app.add_option("--public-origin", options.publicOrigin,
                 "origin that starts the enrollment links (default: the HTTP URL)")
      ->type_name("URL");
  return zavel::CommandLine::parse(app, argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options;
    if (const auto exit = parse(argc, argv, options)) return *exit;
    // Signals are taken by sigwait below, never by the server threads.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    httplib::Server http;
    const int port = zavel::devcloud::bindLoopback(http, options.port);
    std::unique_ptr<httplib::SSLServer> https;
    int tlsPort = 0;
    if (options.tlsPort) {
      https =
          std::make_unique<httplib::SSLServer>(options.certificate.c_str(), options.key.c_str());
      if (!https->is_valid()) {
        throw std::runtime_error("cannot load the TLS certificate " + options.certificate +
                                 " or key " + options.key);
      }
      tlsPort = zavel::devcloud::bindLoopback(*https, *options.tlsPort);
    }

    const zavel::platform::linux::MonotonicClock clock;
    const std::string origin =
        options.publicOrigin.value_or("http://127.0.0.1:" + std::to_string(port));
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
