#pragma once

// Where the updater's GETs go: an interface with fetch's contract, so that
// a cycle, its downloads and its channel ask one object, the real HTTP
// client by default and a table of answers in the tests.

#include <memory>
#include <string_view>

#include "quillmarsh/error.hpp"
#include "quillmarsh/types.hpp"

namespace quillmarsh {

// fetch.hpp's: what a GET asks for, what bounds it, what answers.
class BodyReceiver;
struct FetchBounds;
struct FetchRequest;
struct FetchResponse;

// One GET at a time, as fetch describes it: the same bounds, the same
// errors, *response filled as far as the answer got. Implementations
// decide where the bytes come from; callers borrow one for as long as
// they fetch through it. One thread at a time per object.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Error get(std::string_view url, const TransferLimits& limits, const FetchBounds& bounds,
                    const FetchRequest& request, BodyReceiver* receiver, FetchResponse* response) = 0;
};

// The real client (libcurl, in fetch.cpp), keeping its connections, and what a name
// lookup found, from one GET to the next: a later GET to a host it
// already reached goes over the same connection where the host kept it
// open. Its connections close when it is destroyed. One thread at a time
// (the cycle's); libcurl is loaded at the first GET.
class HttpTransport final : public Transport {
 public:
  HttpTransport();
  ~HttpTransport() override;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  Error get(std::string_view url, const TransferLimits& limits, const FetchBounds& bounds,
            const FetchRequest& request, BodyReceiver* receiver, FetchResponse* response) override;

  struct Pool;  // fetch.cpp's: the multi handle whose connections are kept

 private:
  std::unique_ptr<Pool> pool_;
};

}  // namespace quillmarsh
