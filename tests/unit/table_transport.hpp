#pragma once

// A Transport that answers from a table, for the cycle's rows: each
// address its answers in order (the last one again once they run out),
// each a status, its headers, a body that a range is served from, a cut
// after some bytes, or an error before any answer.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quillmarsh/error.hpp"
#include "updater/net/fetch.hpp"
#include "updater/net/transport.hpp"

namespace qmtest {

class TableTransport final : public quillmarsh::Transport {
 public:
  struct Answer {
    long status = 200;
    // The whole body. A request for the rest from byte N, under this
    // answer's ETag or none, is answered 206 with body[N..] and its
    // Content-Range, where `ranges`; otherwise it is answered whole.
    std::string body;
    bool ranges = true;
    std::string etag = "\"table\"";
    std::int64_t retry_after = -1;
    // At or above 0: the connection breaks after this many bytes of the
    // answer's body (libcurl's partial file, 18).
    std::int64_t cut_after = -1;
    // Set: the GET fails with it before any answer came.
    quillmarsh::Error error;
  };

  // What one GET asked for.
  struct Asked {
    std::string url;
    std::uint64_t range_from = 0;
    std::string if_range;
    std::uint64_t max_bytes_per_second = 0;  // the cap it was fetched under
  };

  // From now on `url` is answered `answers`, in order. An address not in
  // the table is answered 404 with no body.
  void answer(const std::string& url, std::vector<Answer> answers);

  // Every GET so far, in order.
  std::vector<Asked> asked() const;
  // How many GETs went to `url`.
  size_t askedFor(const std::string& url) const;

  quillmarsh::Error get(std::string_view url, const quillmarsh::TransferLimits& limits,
                        const quillmarsh::FetchBounds& bounds, const quillmarsh::FetchRequest& request,
                        quillmarsh::BodyReceiver* receiver, quillmarsh::FetchResponse* response) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Answer>> table_;
  std::map<std::string, size_t> used_;
  std::vector<Asked> asked_;
};

}  // namespace qmtest
