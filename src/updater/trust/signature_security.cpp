// ECDSA verification from Security.framework, part of every Mac, loaded
// with CoreFoundation when the first signature is checked:
// SecKeyCreateWithData with the key's X9.63 point, and SecKeyVerifySignature
// with kSecKeyAlgorithmECDSASignatureMessageX962SHA256 (macOS 10.12 on).
#include <memory>

#include "base/libs.hpp"
#include "config/library_config.hpp"
#include "updater/trust/security_api.hpp"
#include "updater/trust/signature.hpp"

namespace quillmarsh {
namespace {

using security::CFTypeRef;

// Filled once by loadSecurity and then only read. The constant strings belong to the frameworks,
// so they are used without being wrapped in a CfRef.
struct SecurityApi {
  security::CFDataCreateFn data_create;
  security::CFDictionaryCreateFn dictionary_create;
  security::CFReleaseFn release;
  // These two are addresses of structs and are passed on as they are, unlike the strings below,
  // which are read out of the variables that hold them.
  const void* key_callbacks;    // &kCFTypeDictionaryKeyCallBacks
  const void* value_callbacks;  // &kCFTypeDictionaryValueCallBacks
  security::SecKeyCreateWithDataFn key_create;
  security::SecKeyVerifySignatureFn verify;
  // The framework's constant strings, read once they are found.
  CFTypeRef attr_key_type;
  CFTypeRef key_type_ec;
  CFTypeRef attr_key_class;
  CFTypeRef key_class_public;
  CFTypeRef algorithm;
};

// The CFStringRef a framework exports under `symbol`, or null.
CFTypeRef constant(Library* l, const char* symbol) {
  // The exported symbol is a variable holding the string's reference, so the lookup yields its
  // address and one more read yields the string. The null start value covers a lookup that sets
  // nothing.
  const CFTypeRef* slot = nullptr;
  l->resolve(&slot, symbol);
  return slot != nullptr ? *slot : nullptr;
}

// Loads both frameworks once per process. Any thread. Null, with *err set,
// on failure; a later call tries again.
const SecurityApi* loadSecurity(Error* err) {
  return loadOnce<SecurityApi>(
      [](SecurityApi* got) {
        Library cf(build::kCoreFoundationLibraries);
        cf.resolve(&got->data_create, "CFDataCreate");
        cf.resolve(&got->dictionary_create, "CFDictionaryCreate");
        cf.resolve(&got->release, "CFRelease");
        cf.resolve(&got->key_callbacks, "kCFTypeDictionaryKeyCallBacks");
        cf.resolve(&got->value_callbacks, "kCFTypeDictionaryValueCallBacks");
        // Each Library reports its own errors, and the return at the end speaks for
        // Security.framework alone, so CoreFoundation's must be checked here.
        if (!cf.error().ok()) return cf.error();
        Library sec(build::kSecurityLibraries);
        sec.resolve(&got->key_create, "SecKeyCreateWithData");
        sec.resolve(&got->verify, "SecKeyVerifySignature");
        got->attr_key_type = constant(&sec, "kSecAttrKeyType");
        got->key_type_ec = constant(&sec, "kSecAttrKeyTypeECSECPrimeRandom");
        got->attr_key_class = constant(&sec, "kSecAttrKeyClass");
        got->key_class_public = constant(&sec, "kSecAttrKeyClassPublic");
        got->algorithm = constant(&sec, "kSecKeyAlgorithmECDSASignatureMessageX962SHA256");
        return sec.error();
      },
      err);
}

// CFRelease must not be given null; unique_ptr skips its deleter for a null pointer, so a CfRef
// may hold the result of a failed create call.
struct CfRelease {
  security::CFReleaseFn release;
  void operator()(const void* p) const { release(p); }
};
using CfRef = std::unique_ptr<const void, CfRelease>;

}  // namespace

// Owns one reference to the SecKey, released when the last PublicKey copy sharing this verifier
// goes.
struct VerifierKey {
  CfRef key;
};

Error prepareKey(PublicKey* key) {
  key->verifier.reset();
  Error err;
  const SecurityApi* api = loadSecurity(&err);
  if (api == nullptr) return err;
  const CfRelease release{api->release};
  const std::string_view point = publicPoint(*key);
  // Released in reverse order of creation on every way out.
  CfRef point_data(api->data_create(nullptr, reinterpret_cast<const unsigned char*>(point.data()),
                                    static_cast<security::CFIndex>(point.size())),
                   release);
  // The two arrays pair up by index, and the count of 2 in the call below must match both.
  const void* keys[] = {api->attr_key_type, api->attr_key_class};
  const void* values[] = {api->key_type_ec, api->key_class_public};
  CfRef attributes(api->dictionary_create(nullptr, keys, values, 2, api->key_callbacks, api->value_callbacks),
                   release);
  // Checked after both creations; if just one failed, the other is still released on return.
  if (!point_data || !attributes) return Error::outOfMemory("CoreFoundation objects for a key");
  CFTypeRef key_error = nullptr;
  CfRef sec_key(api->key_create(point_data.get(), attributes.get(), &key_error), release);
  // An error object that the call hands back is the caller's to release. It is wrapped only now
  // because key_error is null until the call sets it; after a success there is nothing to release.
  CfRef key_error_ref(key_error, release);
  if (!sec_key) return Error::crypto("SecKeyCreateWithData", 0, "the key was not read");
  auto verifier = std::make_shared<VerifierKey>(VerifierKey{std::move(sec_key)});
  key->verifier = std::move(verifier);
  return {};
}

Error verifyPrepared(const VerifierKey& key, std::string_view message, std::string_view der_signature) {
  Error err;
  const SecurityApi* api = loadSecurity(&err);
  if (api == nullptr) return err;
  const CfRelease release{api->release};
  // CFDataCreate copies the bytes, so a check briefly holds a second copy of the message.
  CfRef signed_data(api->data_create(nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                                     static_cast<security::CFIndex>(message.size())),
                    release);
  CfRef signature(api->data_create(nullptr, reinterpret_cast<const unsigned char*>(der_signature.data()),
                                   static_cast<security::CFIndex>(der_signature.size())),
                  release);
  if (!signed_data || !signature) return Error::outOfMemory("CoreFoundation objects for a signature");
  CFTypeRef verify_error = nullptr;
  // The algorithm hashes the message itself, so it gets the message and not a digest, with the
  // signature in DER form.
  const bool valid =
      api->verify(key.key.get(), api->algorithm, signed_data.get(), signature.get(), &verify_error) != 0;
  CfRef verify_error_ref(verify_error, release);
  // A false answer has one outcome, whatever its cause: malformed DER and a wrong signature both
  // end as Mismatch::kSignature, and the details in verify_error are released unread.
  if (!valid) return Error::verification("signature does not verify", Mismatch::kSignature);
  return {};
}

}  // namespace quillmarsh
