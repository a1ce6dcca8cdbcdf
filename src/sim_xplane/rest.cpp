/*
 * Makes HTTP requests to X-Plane's local web API and turns the answers into dataref ids, command
 * activations, text values and value snapshots. HttpClient::request opens one loopback connection
 * per call. The XPlaneRest members and the free lookups build dataref and command URLs with filter
 * queries on top of it, then read the id lists or value documents that come back. dataref_id and
 * activate_command consult a caller-owned IdCache before asking X-Plane. lookup_datarefs_each
 * falls back from one batch to one request per name, resolve_dataref_ids compares the title and
 * the subscribed ids against fresh answers, and read_snapshot races each value read against the
 * time left before one shared deadline.
 */
#include "sim_xplane/rest.hpp"
#include "rt/io.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

#include "protocol/json.hpp"
#include "rt/log.hpp"
#include "rt/runtime.hpp"

namespace vantrel::sim_xplane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using protocol::Json;
using Clock = std::chrono::steady_clock;

namespace {

using rt::AWAIT;

// Every function here shares one logger; the function-local static fetches it once, on first use.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto lg = rt::log::get("vantrel_sim_xplane");
  return lg;
}

// The message constants hold a {} placeholder that receives the name. Passing them through
// fmt::runtime means the placeholder is checked when formatting runs, not at compile time.
std::string no_dataref(std::string_view name) {
  return fmt::format(fmt::runtime(NO_DATAREF), name);
}
std::string no_command(std::string_view path) {
  return fmt::format(fmt::runtime(NO_COMMAND), path);
}

// Builds one filter[name] pair per name, in the given order, and leaves the encoding to
// wire::encode_query. For example, {"a", "b"} gives two repeated filter[name] parameters, and an
// empty span gives no pairs at all.
std::string filter_query(std::span<const std::string> names) {
  std::vector<wire::QueryPair> pairs;
  pairs.reserve(names.size());
  for (const auto& name : names) pairs.emplace_back("filter[name]", name);
  return wire::encode_query(pairs);
}

// A later pair of the same name replaces an earlier one.
DatarefIds id_map(std::string_view body) {
  DatarefIds ids;
  // Names are moved out of the parsed list because that list is a temporary owned by this loop.
  for (auto& [name, id] : parse_id_list(body)) ids.insert_or_assign(std::move(name), id);
  return ids;
}

// Get, and any value not listed in the switch, falls through to GET.
http::verb verb_of(Method method) {
  switch (method) {
    case Method::Post:
      return http::verb::post;
    case Method::Patch:
      return http::verb::patch;
    case Method::Get:
      break;
  }
  return http::verb::get;
}

}  // namespace

// Formats the code, a space and its standard reason phrase, using a table built once on the first
// call. For example, 404 gives "404 Not Found", and a code missing from the table, such as 299,
// gives "299 <unknown status code>".
std::string status_with_reason(unsigned status) {
  static const std::map<unsigned, std::string_view> reasons = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = reasons.find(status);
  return fmt::format("{} {}", status, it == reasons.end() ? "<unknown status code>" : it->second);
}

// ---------------------------------------------------------------------------
// HttpClient

HttpClient::HttpClient(Options options)
    : options_(options), origin_(fmt::format("http://127.0.0.1:{}", options.port)) {}

// The shared pointer to a mutable client converts to one to const, which is the only form callers
// receive.
Result<std::shared_ptr<const HttpClient>> HttpClient::make(Options options) {
  // Nothing can fail here with this networking library; the result keeps
  // the caller's failure path, which other builds of the client need.
  return std::shared_ptr<const HttpClient>(std::make_shared<HttpClient>(options));
}

// Performs one HTTP/1.1 exchange on a fresh TCP connection. Anything that goes wrong before the
// response head arrives (wrong origin, connect, write or head read) fails the whole result. A
// failed body read, by contrast, is kept in response.body while the status still stands.
rt::Task<Result<HttpResponse>> HttpClient::request(Method method, std::string url,
                                                   std::optional<std::string> body,
                                                   bool read_body) const {
  if (!url.starts_with(origin_)) co_return fail("the address is not X-Plane's: " + url);
  std::string target = url.substr(origin_.size());
  if (target.empty()) target = "/";

  // The stream runs on the calling coroutine's executor, so the request's I/O happens wherever its
  // caller runs.
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  // One deadline for the whole exchange: connect, send, head and body.
  stream.expires_after(options_.timeout);

  // The connection goes straight to the IPv4 loopback address on the configured port; no host name
  // is resolved.
  const tcp::endpoint peer(asio::ip::address_v4::loopback(), options_.port);
  auto [connect_error] = co_await stream.async_connect(peer, AWAIT);
  if (connect_error) co_return fail(connect_error.message());

  // Beast encodes the HTTP version as major times ten plus minor, so 11 means HTTP/1.1.
  http::request<http::string_body> req{verb_of(method), target, 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", options_.port));
  req.set(http::field::accept, "application/json");
  // prepare_payload sets Content-Length from the body moved in. A request without a body sends no
  // content headers.
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(*body);
    req.prepare_payload();
  }
  auto [write_error, written] = co_await http::async_write(stream, req, AWAIT);
  if (write_error) co_return fail(write_error.message());

  // The same buffer carries on into the body read, because bytes received past the head belong to
  // the body. The parser's body_limit caps the body; a larger one makes the body read fail, and
  // that failure lands in response.body.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(options_.body_limit);
  auto [head_error, head_bytes] = co_await http::async_read_header(stream, buffer, parser, AWAIT);
  if (head_error) co_return fail(head_error.message());

  HttpResponse response;
  response.status = parser.get().result_int();
  // With read_body false, as for command activation, the body is never read and the connection is
  // shut down right after the head.
  if (read_body) {
    auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, AWAIT);
    if (body_error) {
      response.body = fail(body_error.message());
    } else {
      response.body = std::move(parser.get().body());
    }
  }
  // Shutdown errors are ignored because the answer is already complete, and the stream closes its
  // socket when it goes out of scope.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return response;
}

// ---------------------------------------------------------------------------
// XPlaneRest

rt::Task<Result<std::uint64_t>> XPlaneRest::dataref_id(std::string name, IdCache& cache) const {
  // A cached id answers without any request. Only an exact match for the asked name is stored, so
  // other names in the filter answer never enter the cache.
  if (auto it = cache.find(name); it != cache.end()) co_return it->second;
  // A one-element array gives filter_query the span it takes.
  const std::string names[] = {name};
  auto answer = co_await client->request(Method::Get, base + "/datarefs" + filter_query(names));
  if (!answer) co_return fail(answer.error().message);
  // Any status outside 200–299 reads as an unknown dataref, with the same text as a name that is
  // missing from the list.
  if (!answer->success()) co_return fail(no_dataref(name));
  if (!answer->body) co_return fail(answer->body.error().message);
  for (const auto& [listed, id] : parse_id_list(*answer->body)) {
    if (listed == name) {
      cache.insert_or_assign(name, id);
      co_return id;
    }
  }
  co_return fail(no_dataref(name));
}

// Resolves the id the way dataref_id does, but through the /commands filter. It then POSTs the
// duration body to /command/{id}/activate without reading the reply body, so only the status
// decides success. A refusal reads, for example, "X-Plane refused the command (404 Not Found)".
rt::Task<Status> XPlaneRest::activate_command(std::string path, double seconds,
                                              IdCache& cache) const {
  std::optional<std::uint64_t> id;
  if (auto it = cache.find(path); it != cache.end()) id = it->second;
  if (!id) {
    const std::string names[] = {path};
    auto answer = co_await client->request(Method::Get, base + "/commands" + filter_query(names));
    if (!answer) co_return fail(answer.error().message);
    if (!answer->success()) co_return fail(no_command(path));
    if (!answer->body) co_return fail(answer->body.error().message);
    for (const auto& [listed, listed_id] : parse_id_list(*answer->body)) {
      if (listed == path) {
        id = listed_id;
        break;
      }
    }
    if (!id) co_return fail(no_command(path));
    // The id enters the cache only after X-Plane has listed the exact path.
    cache.insert_or_assign(path, *id);
  }
  auto url = fmt::format("{}/command/{}/activate", base, *id);
  auto answer = co_await client->request(Method::Post, std::move(url), wire::duration_body(seconds),
                                         /*read_body=*/false);
  if (!answer) co_return fail(answer.error().message);
  if (!answer->success()) {
    co_return fail(fmt::format(fmt::runtime(COMMAND_REFUSED), status_with_reason(answer->status)));
  }
  co_return Status{};
}

// Expects an object whose "data" member is a base64 string. Every failure along the way
// (transport, unreadable body, bad JSON, missing or non-string data, bad base64) yields none
// rather than an error.
rt::Task<std::optional<std::string>> XPlaneRest::read_value(std::uint64_t id) const {
  auto answer =
      co_await client->request(Method::Get, fmt::format("{}/datarefs/{}/value", base, id));
  if (!answer || !answer->body) co_return std::nullopt;
  // Parsing with no callback and exceptions turned off turns malformed JSON into a discarded value
  // instead of throwing.
  Json doc = Json::parse(*answer->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) co_return std::nullopt;
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_string()) co_return std::nullopt;
  auto bytes = decode_base64(data->get_ref<const std::string&>());
  if (!bytes) co_return std::nullopt;
  // When there is no NUL, find returns npos and substr keeps every byte. The bytes "Cessna\0\0"
  // become "Cessna" before repair and trimming.
  std::string text = protocol::utf8_repair(std::string_view(*bytes).substr(0, bytes->find('\0')));
  auto trimmed = trim_unicode(text);
  if (trimmed.empty()) co_return std::nullopt;
  co_return std::string(trimmed);
}

// ---------------------------------------------------------------------------
// Lookups

rt::Task<Result<DatarefIds>> lookup_datarefs_each(XPlaneRest rest, std::vector<std::string> names) {
  // Tries every name first in one filtered request. When the answer is 2xx, its id list is taken
  // as is, so names X-Plane did not list are simply absent; a transport failure fails the whole
  // lookup.
  auto batch =
      co_await rest.client->request(Method::Get, rest.base + "/datarefs" + filter_query(names));
  if (!batch) co_return fail(batch.error().message);
  if (batch->success()) {
    if (!batch->body) co_return fail(batch->body.error().message);
    co_return id_map(*batch->body);
  }

  // The batch was refused (an unknown name, or a query too long for this
  // X-Plane): one name at a time, so that one unknown name costs only itself.
  DatarefIds ids;
  // Asks for each name on its own. A refused name is logged and skipped, while a transport failure
  // or unreadable body ends the whole lookup with that error.
  for (const auto& name : names) {
    const std::string one[] = {name};
    auto answer =
        co_await rest.client->request(Method::Get, rest.base + "/datarefs" + filter_query(one));
    if (!answer) co_return fail(answer.error().message);
    if (!answer->success()) {
      logger()->info(fmt::runtime(NO_DATAREF), name);
      continue;
    }
    if (!answer->body) co_return fail(answer->body.error().message);
    for (auto& [listed, id] : parse_id_list(*answer->body))
      ids.insert_or_assign(std::move(listed), id);
  }
  co_return ids;
}

// Decides whether the session must reconnect: first by the aircraft title, then by resolving every
// subscribed name again and comparing ids.
rt::Task<bool> resolve_dataref_ids(XPlaneRest rest, DatarefIds subscribed,
                                   std::optional<std::string> title) {
  std::vector<std::string> title_name = {std::string(TITLE_DATAREF)};
  // Going through lookup_datarefs_each means a refused title name costs no error. A failed lookup
  // or an unreadable title falls through to the id check instead of counting as a change.
  auto found = co_await lookup_datarefs_each(rest, std::move(title_name));
  if (found) {
    if (auto it = found->find(TITLE_DATAREF); it != found->end()) {
      auto current = co_await rest.read_value(it->second);
      // A title that can now be read when none was known counts as a change. For example, title
      // none and current "Cessna 172" gives true; an unreadable current title never does.
      if (current && (!title || *title != *current)) co_return true;
    }
  }

  // Without subscribed names nothing can have changed; an unfiltered
  // lookup would only fetch every dataref of the simulator.
  if (subscribed.empty()) co_return false;
  std::vector<std::string> names;
  names.reserve(subscribed.size());
  for (const auto& [name, id] : subscribed) names.push_back(name);
  // All subscribed names go in one request, with no per-name fallback. A transport failure or an
  // unreadable body reads as no change.
  auto answer =
      co_await rest.client->request(Method::Get, rest.base + "/datarefs" + filter_query(names));
  if (!answer || !answer->body) co_return false;
  if (answer->success()) {
    auto current = id_map(*answer->body);
    // A name missing from the answer, or listed under a different id, counts as a change.
    for (const auto& [name, id] : subscribed) {
      auto it = current.find(name);
      if (it == current.end() || it->second != id) co_return true;
    }
    co_return false;
  }
  // A refused batch counts as a change only when X-Plane's error document carries the code
  // invalid_dataref_name. Any other refusal, or a body that is not a JSON object, reads as no
  // change.
  Json doc = Json::parse(*answer->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) co_return false;
  auto code = doc.find("error_code");
  co_return code != doc.end() && code->is_string() &&
      code->get_ref<const std::string&>() == "invalid_dataref_name";
}

// ---------------------------------------------------------------------------
// First snapshot

rt::Task<RawPairs> read_snapshot(XPlaneRest rest, std::vector<DatarefSubscription> subscriptions,
                                 Clock::duration deadline_after) {
  using namespace asio::experimental::awaitable_operators;
  // One deadline covers the whole snapshot, not each request; each read waits at most for the time
  // still left.
  const auto deadline = Clock::now() + deadline_after;
  RawPairs out;
  bool out_of_time = false;
  for (const auto& sub : subscriptions) {
    std::vector<RawValue> values;
    bool any_read = false;
    // A whole-dataref subscription, which has no indexes, takes one read. An element subscription
    // takes one read per index: indexes {0, 3} give two reads, with ?index=0 and ?index=3.
    const std::size_t reads = std::max<std::size_t>(sub.indexes.size(), 1);
    for (std::size_t k = 0; k < reads; ++k) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        out_of_time = true;
        break;
      }
      auto url = fmt::format("{}/datarefs/{}/value", rest.base, sub.id);
      if (!sub.indexes.empty()) url += fmt::format("?index={}", sub.indexes[k]);
      auto request = rest.client->request(Method::Get, std::move(url));
      auto timer = rt::sleep(left);
      // The || operator runs the request and the timer together and cancels whichever finishes
      // second. Variant index 0 holds the request's answer and index 1 the timer's.
      auto race = std::move(request) || std::move(timer);
      auto outcome = co_await std::move(race);

      std::vector<RawValue> decoded;
      bool read = false;
      if (outcome.index() == 0) {
        const auto& answer = std::get<0>(outcome);
        if (answer && answer->success() && answer->body) {
          Json doc = Json::parse(*answer->body, nullptr, false);
          if (!doc.is_discarded() && doc.is_object()) {
            if (auto data = doc.find("data"); data != doc.end()) {
              // One read may decode into several values, and all of them are appended in order.
              decoded = decode_dataref_values(*data);
              read = true;
            }
          }
        }
      }
      if (read) {
        any_read = true;
        values.insert(values.end(), decoded.begin(), decoded.end());
      } else if (!sub.indexes.empty()) {
        // The element keeps its place, so the elements after it still feed
        // their own keys.
        values.emplace_back(std::nullopt);
      }
    }
    // A dataref with no successful read is left out entirely, even if placeholders were collected
    // for it.
    if (any_read) out.emplace_back(sub.id, std::move(values));
    // Once time runs out, no further subscription is tried, but the dataref that was cut short
    // still yields what it read.
    if (out_of_time) break;
  }
  co_return out;
}

}  // namespace vantrel::sim_xplane
