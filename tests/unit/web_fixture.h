// The download tests' web: nginx serving a folder, and the fault proxy in front of its http port.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "support/test_support.h"
#include "support/web_server.h"

namespace brisvane::testing {

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = NginxServer::start(temp_ / "nginx", why);
    if (!server_) GTEST_SKIP() << "no web server for the download tests: " << why;
    proxy_ = std::make_unique<FaultProxy>(server_->http_port());
  }

  // Bytes that no shift or repetition can pass for others: a fixed pseudo-random sequence.
  static std::string pseudo_random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
  }

  // The folder the server serves: a file `www() / name` is /{name} to the URLs below.
  const std::filesystem::path& www() const { return server_->root(); }
  // Puts `bytes` on the server as /{name}.
  void publish(const std::string& name, const std::string& bytes) { write_text(www() / name, bytes); }

  std::string proxy_url(const std::string& path) const { return proxy_->url(server_->url_path(path)); }
  // The certificate names the loopback host both as "localhost" and as "127.0.0.1".
  std::string https_url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(server_->https_port()) + server_->url_path(path);
  }
  std::string direct_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->http_port()) + server_->url_path(path);
  }

  TempDir temp_;
  std::unique_ptr<NginxServer> server_;
  std::unique_ptr<FaultProxy> proxy_;
};

}  // namespace brisvane::testing
