/*
 * Builds the library's Error values and turns them into text. The factories pass their arguments
 * to one constructor, which stores a kind, a subject, a detail and a number whose meaning depends
 * on the kind. toString joins these, asking errorKindName for the kind's label and errorCodeSpace
 * whether the number means anything.
 */
#include "quillmarsh/error.hpp"

#include <cerrno>
#include <cstring>

namespace quillmarsh {

// An empty subject becomes "operation", so the text from toString never starts with a bare colon
// or bracket.
Error::Error(ErrorKind kind, std::string_view what, int code, std::string_view detail)
    : what_(what.empty() ? "operation" : what), detail_(detail), code_(code), kind_(kind) {}

Error Error::posix(std::string_view what, int err) {
  return {ErrorKind::kSystem, what, err, std::strerror(err)};
}

// errno is read only after the caller has built `what`, so nothing that may change errno can come
// between the failed call and this one, the building of that text included.
Error Error::fromErrno(std::string_view what) { return posix(what, errno); }

// Gives ENOMEM itself instead of reading errno, so it does not depend on the failed allocation
// having set it.
Error Error::outOfMemory(std::string_view what) { return posix(what, ENOMEM); }

Error Error::httpClient(std::string_view what, int code, std::string_view detail) {
  return {ErrorKind::kHttpClient, what, code, detail};
}

Error Error::crypto(std::string_view what, int code, std::string_view detail) {
  return {ErrorKind::kCrypto, what, code, detail};
}

// The mismatch travels as the code, with no detail; a reader casts it back to Mismatch.
Error Error::verification(std::string_view what, Mismatch mismatch) {
  return {ErrorKind::kVerification, what, static_cast<int>(mismatch), {}};
}

Error Error::refused(std::string_view what) { return {ErrorKind::kRefused, what, 0, {}}; }

Error Error::notFound(std::string_view what, std::string_view detail) {
  return {ErrorKind::kNotFound, what, 0, detail};
}

Error Error::url(std::string_view what, int code) { return {ErrorKind::kUrl, what, code, "not an address"}; }

Error Error::cancelled(std::string_view what) { return {ErrorKind::kCancelled, what, 0, "stopped"}; }

Error Error::httpStatus(std::string_view what, long status, std::string_view detail) {
  return {ErrorKind::kHttpStatus, what, static_cast<int>(status), detail};
}

// Reuses the general fields: the file is the subject, the manager the code and the package the
// detail.
Error Error::packageManaged(std::string_view file, PackageManager manager, std::string_view package) {
  return {ErrorKind::kPackageManaged, file, static_cast<int>(manager), package};
}

// The detail holds the folder, not the system's message, so the reason shows only as the errno
// number.
Error Error::notReplaceable(std::string_view file, std::string_view folder, int err) {
  return {ErrorKind::kNotReplaceable, file, err, folder};
}

// For example, posix("open x", ENOENT) gives "open x: No such file or directory (system errno 2)",
// while refused("open x") has neither detail nor code space and gives "open x (refused)".
std::string Error::toString() const {
  if (ok()) return "ok";
  std::string text = what_;
  if (!detail_.empty()) {
    text += ": ";
    text += detail_;
  }
  text += " (";
  text += errorKindName(kind_);
  const std::string_view space = errorCodeSpace(kind_);
  if (!space.empty()) {
    text += " ";
    text += space;
    text += ' ';
    text += std::to_string(code_);
  }
  text += ')';
  return text;
}

std::string_view errorKindName(ErrorKind kind) {
  // Without a default case a compiler can warn when a new kind is left out; the return after the
  // switch serves values that match no enumerator.
  switch (kind) {
    case ErrorKind::kNone:
      return "none";
    case ErrorKind::kSystem:
      return "system";
    case ErrorKind::kHttpClient:
      return "http client";
    case ErrorKind::kCrypto:
      return "crypto";
    case ErrorKind::kVerification:
      return "verification";
    case ErrorKind::kRefused:
      return "refused";
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kUrl:
      return "url";
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kHttpStatus:
      return "http status";
    case ErrorKind::kPackageManaged:
      return "package managed";
    case ErrorKind::kNotReplaceable:
      return "not replaceable";
  }
  return "unknown";
}

std::string_view packageManagerName(PackageManager manager) {
  switch (manager) {
    case PackageManager::kDpkg:
      return "dpkg";
    case PackageManager::kRpm:
      return "rpm";
    case PackageManager::kHomebrew:
      return "Homebrew";
    case PackageManager::kSnap:
      return "snap";
    case PackageManager::kFlatpak:
      return "flatpak";
  }
  return "package manager";
}

std::string_view errorCodeSpace(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kSystem:
      return "errno";
    case ErrorKind::kHttpClient:
      return "CURLcode";
    case ErrorKind::kCrypto:
      return "library code";
    case ErrorKind::kVerification:
      return "Mismatch";
    case ErrorKind::kUrl:
      return "CURLUcode";
    case ErrorKind::kHttpStatus:
      return "code";
    case ErrorKind::kPackageManaged:
      return "PackageManager";
    case ErrorKind::kNotReplaceable:
      return "errno";
    // The factories for refused, not found and cancelled set the code to 0, so an empty name here
    // keeps toString from printing a meaningless number.
    case ErrorKind::kNone:
    case ErrorKind::kRefused:
    case ErrorKind::kNotFound:
    case ErrorKind::kCancelled:
      return {};
  }
  return {};
}

}  // namespace quillmarsh
