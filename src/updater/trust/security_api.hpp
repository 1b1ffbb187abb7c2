#pragma once

// The few CoreFoundation and Security.framework calls that ECDSA
// verification needs, declared here because the framework headers are not
// part of the cross build; every reference is an opaque CF object. The
// frameworks are loaded at run time from their system paths.

namespace quillmarsh::security {

using CFTypeRef = const void*;
using CFIndex = long;
using Boolean = unsigned char;

using CFDataCreateFn = CFTypeRef (*)(CFTypeRef allocator, const unsigned char* bytes, CFIndex length);
using CFDictionaryCreateFn = CFTypeRef (*)(CFTypeRef allocator, const void** keys, const void** values,
                                           CFIndex count, const void* key_callbacks,
                                           const void* value_callbacks);
using CFReleaseFn = void (*)(CFTypeRef object);
using SecKeyCreateWithDataFn = CFTypeRef (*)(CFTypeRef key_data, CFTypeRef attributes, CFTypeRef* error);
using SecKeyVerifySignatureFn = Boolean (*)(CFTypeRef key, CFTypeRef algorithm, CFTypeRef signed_data,
                                            CFTypeRef signature, CFTypeRef* error);

}  // namespace quillmarsh::security
