/*
 * Plays scripted HTTP replies to code that fetches through a Transport. A test loads answers for
 * an address, the fetching code calls get(), and the test reads back what was asked. One mutex
 * guards the table, the use counts and the request record; get() copies its answer under that lock
 * and calls the receiver after releasing it.
 */
#include "table_transport.hpp"

#include <algorithm>
#include <utility>

namespace qmtest {

using quillmarsh::Error;

void TableTransport::answer(const std::string& url, std::vector<Answer> answers) {
  const std::lock_guard<std::mutex> lock(mu_);
  table_[url] = std::move(answers);
  // Scripting an address again starts at its first new answer; requests already recorded stay.
  used_[url] = 0;
}

std::vector<TableTransport::Asked> TableTransport::asked() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return asked_;
}

size_t TableTransport::askedFor(const std::string& url) const {
  const std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(
      std::count_if(asked_.begin(), asked_.end(), [&](const Asked& a) { return a.url == url; }));
}

Error TableTransport::get(std::string_view url, const quillmarsh::TransferLimits& limits,
                          const quillmarsh::FetchBounds& bounds, const quillmarsh::FetchRequest& request,
                          quillmarsh::BodyReceiver* receiver, quillmarsh::FetchResponse* response) {
  (void)limits;
  *response = quillmarsh::FetchResponse{};
  Answer a;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the lookup, so requests that end in a 404 or an error count too.
    asked_.push_back(
        {std::string(url), request.range_from, std::string(request.if_range), bounds.max_bytes_per_second});
    const auto it = table_.find(std::string(url));
    if (it == table_.end() || it->second.empty()) {
      a.status = 404;
    } else {
      size_t& used = used_[it->first];
      // With two answers, successive calls see `used` as 0, 1, 2 and take indexes 0, 1, 1.
      a = it->second[std::min(used, it->second.size() - 1)];
      ++used;
    }
  }
  if (!a.error.ok()) return a.error;
  response->effective_url = std::string(url);
  response->status = a.status;
  response->etag = quillmarsh::isEntityTag(a.etag) ? a.etag : std::string();
  response->retry_after = a.retry_after;
  std::string_view body = a.body;
  const std::uint64_t from = request.range_from;
  const bool validated = request.if_range.empty() || request.if_range == a.etag;
  // For a 10-byte body, from 4 gives 206, range 4 to 9 of 10; from 10 gives the whole body with
  // 200.
  if (a.status == 200 && from > 0 && a.ranges && validated && from < a.body.size()) {
    response->status = 206;
    response->range_first = static_cast<std::int64_t>(from);
    response->range_last = static_cast<std::int64_t>(a.body.size() - 1);
    response->range_total = static_cast<std::int64_t>(a.body.size());
    body.remove_prefix(from);
  }
  // Counted within the part being served, after any range was taken off.
  const bool cut = a.cut_after >= 0 && static_cast<std::uint64_t>(a.cut_after) < body.size();
  if (cut) body = body.substr(0, static_cast<size_t>(a.cut_after));
  // As the real client hands a body on: in pieces, the receiver told of the
  // answer before the first, every bound and the stop heard between them.
  constexpr size_t kPiece = size_t{16} * 1024;
  // An empty body skips the loop, so begin() is not called.
  for (size_t at = 0; at < body.size(); at += kPiece) {
    if (bounds.cancel != nullptr && bounds.cancel->load()) return Error::cancelled("transfer");
    if (at == 0) {
      if (Error e = receiver->begin(*response); !e.ok()) return e;
    }
    const size_t n = std::min(kPiece, body.size() - at);
    response->body_bytes += n;
    // Checked before receive(), so the piece that crosses the cap is never handed on.
    if (response->body_bytes > bounds.body_cap)
      return Error::verification("body longer than the pinned size", quillmarsh::Mismatch::kLong);
    if (Error e = receiver->receive(body.data() + at, n); !e.ok()) return e;
  }
  if (cut) return Error::httpClient("GET " + std::string(url), 18, "Transferred a partial file");
  return {};
}

}  // namespace qmtest
