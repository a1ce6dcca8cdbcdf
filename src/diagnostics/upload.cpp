/*
 * Sends one multipart POST with libcurl and reports the status and, when read in full, the body.
 * The easy handle, the MIME form and the header list are owned by unique_ptrs with the deleters
 * below, so each early return frees them. A failed set-up step returns an Outcome with status 0
 * and no body.
 */
#include "diagnostics/upload.hpp"

#include <curl/curl.h>

#include <memory>

namespace vantrel::diagnostics::upload {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  std::string body;
  std::size_t cap;
};

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  // Example: with the default cap of 1,048,576 and 1,048,000 bytes held, a 1,000-byte chunk is
  // refused and the transfer ends without a body.
  std::size_t len = size * n;
  // Returning less than given makes libcurl stop with CURLE_WRITE_ERROR.
  if (sink->body.size() + len > sink->cap) return 0;
  sink->body.append(data, len);
  return len;
}

}  // namespace

Outcome post_form(const std::string& url, const std::vector<FormPart>& parts,
                  const Options& options) {
  Outcome out;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return out;
  CURL* h = easy.get();

  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(h));
  if (!mime) return out;
  for (const auto& p : parts) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (part == nullptr) return out;
    bool ok = curl_mime_name(part, p.name.c_str()) == CURLE_OK &&
              curl_mime_data(part, p.data.data(), p.data.size()) == CURLE_OK;
    if (ok && p.filename) ok = curl_mime_filename(part, p.filename->c_str()) == CURLE_OK;
    if (ok && p.content_type) ok = curl_mime_type(part, p.content_type->c_str()) == CURLE_OK;
    if (!ok) return out;
  }

  // An empty Expect: keeps libcurl from waiting for a "100 Continue" before
  // a large body.
  curl_slist* headers = curl_slist_append(nullptr, "x-vantrel-app: 1");
  std::unique_ptr<curl_slist, ListDeleter> header_list(headers);
  if (headers == nullptr) return out;
  headers = curl_slist_append(headers, "Expect:");
  if (headers == nullptr) return out;
  // The grown list goes back under the owner. A failed append above returned while the first node
  // was still owned, so that node was freed.
  header_list.release();
  header_list.reset(headers);

  Sink sink{{}, options.reply_cap};
  // Redirects are not followed and only https may be used. NOSIGNAL keeps libcurl's time-out
  // handling off signals, as calls may run on several threads. VERIFYHOST 2 requires the
  // certificate to match the host name.
  bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count())) ==
                CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  if (ok && options.ca_file)
    ok = curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str()) == CURLE_OK;
  if (ok && options.no_proxy) ok = curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK;
  if (!ok) return out;

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // The status is read even when perform failed, so a reply over the cap still reports its status,
  // only without a body. A failed getinfo counts as 0.
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  out.status = status;
  if (rc == CURLE_OK) out.body = std::move(sink.body);
  return out;
}

}  // namespace vantrel::diagnostics::upload
