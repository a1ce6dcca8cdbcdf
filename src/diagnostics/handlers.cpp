// The two handlers that wait for the blocking pool. Kept apart from the jobs
// so only this unit compiles the runtime's headers.
#include <exception>

#include "core/state.hpp"
#include "core/support.hpp"
#include "diagnostics/support_send.hpp"
#include "protocol/json.hpp"
#include "rt/runtime.hpp"

namespace vantrel::diagnostics {

namespace {
using Json = nlohmann::json;
using core::Reply;
}  // namespace

rt::Task<Reply> post_diagnostics_export(std::shared_ptr<core::AppState> app) {
  return post_diagnostics_export_with(std::move(app), default_export_world());
}

rt::Task<Reply> post_diagnostics_export_with(std::shared_ptr<core::AppState> app,
                                             ExportWorld world) {
  // The export folder is read here, before the job goes to the pool. The job captures the shared
  // state pointer, which keeps the state alive while it runs.
  std::optional<fs::path> folder = app->export_dir.get();
  auto job = [app, folder = std::move(folder), world = std::move(world)] {
    return support_send::export_job(folder, *app, world);
  };
  std::optional<Result<ExportResult>> done;
  // An exception from the job leaves done empty and gives a plain 500 "export failed". An error
  // result instead gives 500 with its own message.
  try {
    Result<ExportResult> got = co_await rt::blocking(std::move(job));
    done.emplace(std::move(got));
  } catch (const std::exception&) {
  }
  if (!done) co_return Reply::text(500, "export failed");
  if (!*done) co_return Reply::text(500, done->error().message);
  const ExportResult& r = done->value();
  Json j = Json::object();
  j["bytes"] = static_cast<std::uint64_t>(r.bytes);
  j["files"] = r.files;
  j["name"] = r.name;
  j["path"] = r.path;
  co_return Reply::json(protocol::write_compact(j));
}

namespace support_send {

rt::Task<Reply> post_send(std::shared_ptr<core::AppState> app, std::string body) {
  SendSeams seams;
  // The bundle seam here builds the archive from the live state; post_send_with takes any other.
  seams.bundle = [app] { return bundle_job(*app); };
  return post_send_with(std::move(app), std::move(body), std::move(seams));
}

rt::Task<Reply> post_send_with(std::shared_ptr<core::AppState> app, std::string body,
                               SendSeams seams) {
  // An oversized body gets the UNREADABLE reply with status 413, before any parsing.
  if (body.size() > BODY_LIMIT) {
    Reply r = error_reply(UNREADABLE);
    r.status = 413;
    co_return r;
  }
  // A body that is not JSON becomes null. It then falls through to the 400 below, like a body
  // without email or message.
  Json doc = core::support::parse_json(body).value_or(Json(nullptr));
  std::optional<std::string> email, message;
  bool wanted = false;
  if (doc.is_object()) {
    if (auto it = doc.find("email"); it != doc.end() && it->is_string())
      email = it->get<std::string>();
    if (auto it = doc.find("message"); it != doc.end() && it->is_string())
      message = it->get<std::string>();
    // A missing or non-boolean include_diagnostics means no archive is built.
    if (auto it = doc.find("include_diagnostics"); it != doc.end() && it->is_boolean())
      wanted = it->get<bool>();
  }
  if (!email || !message) {
    Reply r = error_reply(UNREADABLE);
    r.status = 400;
    co_return r;
  }

  std::optional<std::string> archive;
  if (wanted) {
    bool made = false;
    try {
      auto job = seams.bundle;
      std::string got = co_await rt::blocking(std::move(job));
      archive = std::move(got);
      made = true;
    } catch (const std::exception&) {
    }
    // If building the archive throws, BUNDLE_FAILED is returned and nothing is uploaded.
    if (!made) co_return error_reply(BUNDLE_FAILED);
  }

  std::string url = support_url(app->support_base.get());
  // The form is built before the upload job and is captured by value, along with the URL and the
  // client.
  auto send = [url = std::move(url),
               parts = form_parts(std::move(*email), std::move(*message), std::move(archive)),
               client = seams.client] { return upload::post_form(url, parts, client); };
  std::optional<upload::Outcome> outcome;
  try {
    upload::Outcome got = co_await rt::blocking(std::move(send));
    outcome = std::move(got);
  } catch (const std::exception&) {
  }
  // A thrown upload error is reported as UNREACHABLE; any outcome that came back is mapped by
  // answer_for.
  if (!outcome) co_return error_reply(UNREACHABLE);
  co_return answer_for(*outcome);
}

}  // namespace support_send

}  // namespace vantrel::diagnostics
