// The encodings around an ECDSA P-256 signature: the public key as `openssl ec -pubout` writes
// it (a PEM "PUBLIC KEY" block holding a SubjectPublicKeyInfo) and the signature as `openssl dgst
// -sha256 -sign` writes it (a DER SEQUENCE of the two INTEGERs r and s). Both back ends read them
// here, so a key or a signature is accepted or refused alike everywhere.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace deskforge::platform {

// The public point, uncompressed: 0x04, then X and Y, 32 bytes each.
using P256PublicPoint = std::array<unsigned char, 65>;
// r and s, 32 bytes each, big-endian: the form the Windows crypto API verifies.
using P256RawSignature = std::array<unsigned char, 64>;

// The bytes of a SubjectPublicKeyInfo that come before the point of an uncompressed P-256 key:
// the algorithm id-ecPublicKey with the curve prime256v1, and the BIT STRING's head.
inline constexpr std::array<unsigned char, 26> p256_key_info_prefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// The point of the one PEM "PUBLIC KEY" block in `pem` (text around it is allowed), or what is
// wrong: no such block, its base64 does not decode, or the key is not an uncompressed ECDSA
// P-256 key.
Result<P256PublicPoint> p256_public_point_from_pem(std::string_view pem);

// The SubjectPublicKeyInfo (DER) of `point`.
std::string p256_key_info(const P256PublicPoint& point);

// r ‖ s of a DER signature; nullopt unless it is exactly one strict DER SEQUENCE of two
// positive INTEGERs of at most 32 bytes each, minimally encoded, with nothing after it.
std::optional<P256RawSignature> p256_signature_from_der(std::string_view der);

}  // namespace deskforge::platform
