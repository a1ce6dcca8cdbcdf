// A small HTTPS client for the one request that leaves the PC: a
// multipart/form-data POST to the support service, through libcurl.
//
// Only https is spoken (also after a redirect, which is never followed), TLS
// peers are verified against the system's CA store, and a whole request is
// bounded by one time-out. Blocking: call it on the blocking pool. Each call
// uses its own handle, so calls from several threads are independent
// (libcurl's global set-up is done once by the process before threads start).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::diagnostics::upload {

struct FormPart {
  std::string name;
  std::string data;
  // A file part when set: its file name and content type.
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct Options {
  // Connecting, sending and receiving together.
  std::chrono::milliseconds timeout{20'000};
  // Replies longer than this are not read (the request then counts as
  // answered without a readable body).
  std::size_t reply_cap = 1'048'576;
  // Test-only: a CA bundle in place of the system's store, and no proxy from
  // the environment. No option, variable, file or route of the service sets
  // these.
  std::optional<std::string> ca_file;
  bool no_proxy = false;
};

struct Outcome {
  // The reply's HTTP status; 0 when no status line arrived (nothing was
  // reached, or the client could not be built).
  long status = 0;
  // The whole reply body; none when it could not be read in full.
  std::optional<std::string> body;
};

// POSTs `parts` to `url` with the header "x-vantrel-app: 1".
Outcome post_form(const std::string& url, const std::vector<FormPart>& parts,
                  const Options& options);

}  // namespace vantrel::diagnostics::upload
