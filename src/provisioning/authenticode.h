// The publisher's Authenticode signature on an offered Windows build,
// judged against the pinned signer keys alone: no certificate authority,
// root store, clock or network has a say. Everything but the signature's
// arithmetic is read here, from the file's bytes.
#pragma once

#include <cstddef>

#include "provisioning/pe_image.h"
#include "provisioning/sha256.h"

/// Why a build's signature does not hold; SIGNATURE_HOLDS when it does.
enum signature_fault {
  SIGNATURE_HOLDS,
  SIGNATURE_NOT_A_PE,
  SIGNATURE_NONE,
  SIGNATURE_TABLE_NOT_LAST,
  SIGNATURE_NOT_ONE_ENTRY,
  SIGNATURE_MALFORMED,
  SIGNATURE_NOT_ONE_SIGNER,
  SIGNATURE_ALGORITHM,
  SIGNATURE_FILE_DIGEST,
  SIGNATURE_CONTENT_DIGEST,
  SIGNATURE_SIGNER_MISSING,
  SIGNATURE_NOT_PINNED,
  SIGNATURE_DOES_NOT_VERIFY,
  SIGNATURE_UNREADABLE_FILE,
  SIGNATURE_WEAK_KEY,
};

/// One line in English saying what `fault` means, for the maker's tools.
const char *signature_fault_text(signature_fault fault);

/// Sets `digest` to the Authenticode SHA-256 digest of the PE image in the
/// `size` bytes at `data`: the whole file but its checksum field, the
/// certificate table's directory entry and the certificate table. A file
/// without a table that does not end on 8 bytes is hashed as zero-padded to
/// them, as a signing tool pads it before it appends the table. 0 when the
/// bytes are no PE image or the directory entry points past the file.
int authenticode_digest(const unsigned char *data, size_t size, unsigned char digest[SHA256_SIZE]);

/// What the check takes from a signature and hands to the key's
/// arithmetic. The pointers point into the bytes that were read.
struct build_signature {
  const unsigned char *signer_certificate;  // DER of the signer's certificate
  size_t signer_certificate_size;
  const unsigned char *signer_subject;  // DER Name of its subject
  size_t signer_subject_size;
  const unsigned char *unauthenticated;  // the signer's unauthenticated attributes, [1] whole, or null
  size_t unauthenticated_size;
  const unsigned char *signer_key;  // DER SubjectPublicKeyInfo of the signer's certificate
  size_t signer_key_size;
  unsigned char signed_digest[SHA256_SIZE];  // SHA-256 of the authenticated attributes
  const unsigned char *signature;                         // RSA PKCS#1 v1.5 over signed_digest
  size_t signature_size;
};

/// Every check of the signature on the image in `data` that needs no key:
/// exactly one PKCS#7 WIN_CERTIFICATE, laid out as the file's aligned last
/// part with at most 7 zero bytes after its DER; one SignedData of
/// Authenticode's content type whose digestAlgorithms SET names SHA-256
/// alone, with exactly one signer, SHA-256 with RSA; the content a PE
/// image's data (SpcPeImageData) whose digest is the file's own
/// Authenticode digest; exactly one contentType attribute (Authenticode's)
/// and one messageDigest, equal to the content's digest; the signer's
/// certificate found by issuer and serial number, its key RSA of at least
/// 2048 bits with an odd public exponent of at least 65537. Fills `out` on
/// SIGNATURE_HOLDS.
signature_fault read_build_signature(const unsigned char *data, size_t size, build_signature *out);

/// read_build_signature, then the signer's key among the `count` SHA-256
/// pins of DER SubjectPublicKeyInfo in `pins`, and its signature verified
/// with that key by the platform.
signature_fault check_build_signature(const unsigned char *data, size_t size, const unsigned char (*pins)[SHA256_SIZE],
                                      size_t count);

/// check_build_signature over the file at `path`.
signature_fault check_build_signature_file(const char *path, const unsigned char (*pins)[SHA256_SIZE], size_t count);

/// authenticode_digest over the file at `path`; 0 also when it cannot be read.
int file_authenticode_digest(const char *path, unsigned char digest[SHA256_SIZE]);

/// What the unauthenticated attributes of `signature` hold besides at most
/// one RFC 3161 time stamp: UNAUTHENTICATED_ONLY_A_TIME_STAMP when nothing
/// (or nothing at all); else the kind of the first other one, with `type`
/// set to the DER value bytes of its OID (null when they do not read).
enum unauthenticated_kind {
  UNAUTHENTICATED_ONLY_A_TIME_STAMP,
  UNAUTHENTICATED_NESTED_SIGNATURE,
  UNAUTHENTICATED_SECOND_ATTRIBUTE,
  UNAUTHENTICATED_OTHER,
};
unauthenticated_kind read_unauthenticated(const build_signature &signature, const unsigned char **type,
                                          size_t *type_size);

/// The first common name of the signer's subject, its value bytes as the
/// certificate holds them; 0 when it has none.
int signer_common_name(const build_signature &signature, const unsigned char **name, size_t *size);
