/*
 * Reads an Authenticode signature out of a PE image's bytes and checks everything except the RSA
 * arithmetic. read_build_signature locates the certificate table through read_pe_layout and
 * requires it to be one aligned WIN_CERTIFICATE at the end of the file. It computes the file's
 * digest with digest_of_layout, then hands the DER to read_signed_data. read_signed_data walks the
 * SignedData with a strict DER reader and fills build_signature with pointers into the input.
 * check_build_signature then matches the SHA-256 of the signer's key against the pins and leaves
 * the arithmetic to signature_verifies; every pointer it fills is valid only while the given bytes
 * live.
 */
#include "provisioning/authenticode.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/build_signature.h"
#include "platform/files.h"
#include "provisioning/sha256.h"

namespace {

// The fixed part of a WIN_CERTIFICATE before its DER: a 4-byte length, then a 2-byte revision at
// offset 4 and a 2-byte type at offset 6, all read little-endian.
const uint64_t WIN_CERTIFICATE_HEADER = 8;
const uint16_t WIN_CERT_REVISION_2_0 = 0x0200;
const uint16_t WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;
// The table starts on 8 bytes and so ends on them: what follows the DER
// to reach them is padding, never more.
const uint64_t TABLE_ALIGNMENT = 8;

// Object identifiers, as the value bytes of their DER encoding.
const unsigned char OID_SIGNED_DATA[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
const unsigned char OID_SPC_INDIRECT_DATA[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};
const unsigned char OID_SPC_PE_IMAGE_DATA[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0f};
const unsigned char OID_SHA256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const unsigned char OID_RSA[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
const unsigned char OID_SHA256_WITH_RSA[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
const unsigned char OID_CONTENT_TYPE[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x03};
const unsigned char OID_MESSAGE_DIGEST[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04};
const unsigned char OID_RFC3161_TIME_STAMP[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x03, 0x03, 0x01};
const unsigned char OID_NESTED_SIGNATURE[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x04, 0x01};
const unsigned char OID_COMMON_NAME[] = {0x55, 0x04, 0x03};

const unsigned char TAG_INTEGER = 0x02;
const unsigned char TAG_BIT_STRING = 0x03;
const unsigned char TAG_OCTET_STRING = 0x04;
const unsigned char TAG_NULL = 0x05;
const unsigned char TAG_OID = 0x06;
const unsigned char TAG_SEQUENCE = 0x30;
const unsigned char TAG_SET = 0x31;
const unsigned char TAG_CONTEXT_0 = 0xa0;
const unsigned char TAG_CONTEXT_1 = 0xa1;

// Little-endian: the last byte is shifted in first, so the bytes {0x10, 0x02} read as 0x0210.
uint64_t read_le(const unsigned char *p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

int digest_of_layout(const unsigned char *data, uint64_t size, const pe_layout &pe,
                     unsigned char digest[SHA256_SIZE]) {
  // With a table, hashing stops where the table starts; without one, at the end of the file.
  // Requiring end to be at least directory_entry_at + 8 keeps the length in the third sha256_add
  // from wrapping below zero.
  uint64_t end = pe.table_size != 0 ? pe.table_at : size;
  if (end > size || end < pe.directory_entry_at + 8)
    return 0;
  sha256_state s;
  sha256_begin(&s);
  // The three pieces skip the 4-byte checksum field and the 8-byte directory entry. The second
  // piece's length needs checksum_at + 4 <= directory_entry_at.
  sha256_add(&s, data, pe.checksum_at);
  sha256_add(&s, data + pe.checksum_at + 4, pe.directory_entry_at - pe.checksum_at - 4);
  sha256_add(&s, data + pe.directory_entry_at + 8, end - pe.directory_entry_at - 8);
  static const unsigned char ZEROS[TABLE_ALIGNMENT] = {0};
  // A file without a table is hashed as if zero-padded to 8 bytes. For a 1001-byte file, 1001 % 8
  // is 1, so 8 - 1 = 7 zero bytes are added.
  if (pe.table_size == 0 && size % TABLE_ALIGNMENT != 0)
    sha256_add(&s, ZEROS, TABLE_ALIGNMENT - size % TABLE_ALIGNMENT);
  sha256_end(&s, digest);
  return 1;
}

// A DER reader over bytes that come from the network: definite, minimal
// lengths and one-byte tags only, so that no two readers of the same
// bytes can see different structures in them.
struct der {
  // The bytes still unread and how many there are. Each successful read moves p forward and
  // shrinks n by the element's full size.
  const unsigned char *p;
  size_t n;
};

// One element as read. value is its content, and whole spans its tag and length too, so the
// element can be compared or rehashed exactly as it was encoded.
struct tlv {
  unsigned char tag;
  der value;
  der whole;  // tag and length included
};

// Reads one element and advances in past it. A 0 return leaves in unchanged, since in is only
// moved after every check has passed.
int der_next(der *in, tlv *out) {
  // Low five bits of 0x1f mark a multi-byte tag, which is refused.
  if (in->n < 2 || (in->p[0] & 0x1f) == 0x1f)
    return 0;
  size_t header = 2;
  size_t length = in->p[1];
  // Long form: the low seven bits count the length bytes, from 1 to 4. A lone 0x80, the indefinite
  // form, gives zero length bytes and is refused. A leading zero byte, or a length below 0x80,
  // would have a shorter encoding and is refused too. Example: 0x82 0x01 0x00 gives length 256
  // with a 4-byte header.
  if (length & 0x80) {
    size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 4 || in->n < 2 + bytes || in->p[2] == 0)
      return 0;
    length = 0;
    for (size_t i = 0; i < bytes; ++i)
      length = (length << 8) | in->p[2 + i];
    if (length < 0x80)
      return 0;
    header += bytes;
  }
  // Subtracting from in->n rather than adding to header avoids overflow. The checks above already
  // ensure header <= in->n.
  if (length > in->n - header)
    return 0;
  out->tag = in->p[0];
  out->value.p = in->p + header;
  out->value.n = length;
  out->whole.p = in->p;
  out->whole.n = header + length;
  in->p += header + length;
  in->n -= header + length;
  return 1;
}

// The element is consumed even when its tag differs. A caller that must try another tag in the
// same place uses der_take_optional instead.
int der_take(der *in, unsigned char tag, tlv *out) {
  return der_next(in, out) && out->tag == tag;
}

// The next element when it has `tag`; otherwise nothing is taken.
int der_take_optional(der *in, unsigned char tag, tlv *out) {
  // Parses a copy, so an absent or unreadable element leaves in where it was.
  der rest = *in;
  if (in->n == 0 || in->p[0] != tag || !der_next(&rest, out))
    return 0;
  *in = rest;
  return 1;
}

template <size_t N>
int is_oid(const tlv &t, const unsigned char (&oid)[N]) {
  // N comes from the array's own size, so an OID with the right prefix but a different length does
  // not match.
  return t.tag == TAG_OID && t.value.n == N && memcmp(t.value.p, oid, N) == 0;
}

// Byte-for-byte equality of two spans. It is used on whole encodings, so tags and lengths must
// match too.
int same(const der &a, const der &b) {
  return a.n == b.n && memcmp(a.p, b.p, a.n) == 0;
}

// AlgorithmIdentifier: an OID and, for the algorithms taken here, no
// parameters or a NULL.
int read_algorithm(der *in, tlv *oid) {
  // After the OID, either nothing may remain or exactly one empty NULL. Any other parameters fail.
  tlv seq, parameters;
  if (!der_take(in, TAG_SEQUENCE, &seq) || !der_take(&seq.value, TAG_OID, oid))
    return 0;
  if (seq.value.n == 0)
    return 1;
  return der_take(&seq.value, TAG_NULL, &parameters) && parameters.value.n == 0 && seq.value.n == 0;
}

// The certificate in `certificates` with this issuer and serial number:
// the whole of it, its subject and its DER SubjectPublicKeyInfo.
int find_signer(der certificates, const der &issuer, const der &serial, build_signature *out) {
  // Walks the certificates in turn. An entry that is not a SEQUENCE is skipped, but a SEQUENCE
  // whose tbsCertificate fields do not read ends the whole search with 0.
  while (certificates.n > 0) {
    tlv certificate, tbs, version, serial_number, algorithm, its_issuer, validity, subject, key_info;
    if (!der_next(&certificates, &certificate))
      return 0;
    // Other kinds of certificate in the set are no signer's.
    if (certificate.tag != TAG_SEQUENCE)
      continue;
    if (!der_take(&certificate.value, TAG_SEQUENCE, &tbs))
      return 0;
    // The version is optional and is not checked.
    der_take_optional(&tbs.value, TAG_CONTEXT_0, &version);
    if (!der_take(&tbs.value, TAG_INTEGER, &serial_number) || !der_take(&tbs.value, TAG_SEQUENCE, &algorithm) ||
        !der_take(&tbs.value, TAG_SEQUENCE, &its_issuer) || !der_take(&tbs.value, TAG_SEQUENCE, &validity) ||
        !der_take(&tbs.value, TAG_SEQUENCE, &subject) || !der_take(&tbs.value, TAG_SEQUENCE, &key_info))
      return 0;
    // Issuer and serial are compared as whole encodings, tag and length included, against those in
    // the signer info.
    if (same(its_issuer.whole, issuer) && same(serial_number.whole, serial)) {
      out->signer_certificate = certificate.whole.p;
      out->signer_certificate_size = certificate.whole.n;
      out->signer_subject = subject.whole.p;
      out->signer_subject_size = subject.whole.n;
      out->signer_key = key_info.whole.p;
      out->signer_key_size = key_info.whole.n;
      return 1;
    }
  }
  return 0;
}

// The weakest RSA key a signer may have: a smaller modulus can be factored
// by whoever wants to, and a small or even exponent leaves forgeries open.
const size_t MIN_MODULUS_BITS = 2048;
const uint64_t MIN_EXPONENT = 65537;

// 1 when the DER SubjectPublicKeyInfo `key` is an RSA key of at least
// MIN_MODULUS_BITS whose public exponent is odd and at least MIN_EXPONENT.
int strong_rsa_key(der key) {
  tlv info, algorithm, bits, rsa, modulus, exponent;
  // The key must be an RSA SubjectPublicKeyInfo with nothing after its BIT STRING. The BIT
  // STRING's first byte, its count of unused bits, must be 0.
  if (!der_take(&key, TAG_SEQUENCE, &info) || !read_algorithm(&info.value, &algorithm) ||
      !is_oid(algorithm, OID_RSA) || !der_take(&info.value, TAG_BIT_STRING, &bits) || info.value.n != 0 ||
      bits.value.n < 1 || bits.value.p[0] != 0)
    return 0;
  // The bits after that first byte hold the RSAPublicKey SEQUENCE, which must fill them exactly.
  der body = {bits.value.p + 1, bits.value.n - 1};
  if (!der_take(&body, TAG_SEQUENCE, &rsa) || body.n != 0 || !der_take(&rsa.value, TAG_INTEGER, &modulus) ||
      !der_take(&rsa.value, TAG_INTEGER, &exponent) || rsa.value.n != 0)
    return 0;
  der n = modulus.value, e = exponent.value;
  // Positive, and without the zero byte that only keeps them positive.
  if (n.n == 0 || e.n == 0 || (n.p[0] & 0x80) || (e.p[0] & 0x80))
    return 0;
  // Leading zero bytes are stripped so the counts below see only significant bytes. A value made
  // only of zeros is empty after this and fails.
  while (n.n > 0 && n.p[0] == 0)
    ++n.p, --n.n;
  while (e.n > 0 && e.p[0] == 0)
    ++e.p, --e.n;
  if (n.n == 0 || e.n == 0)
    return 0;
  // Starts from eight bits per byte and subtracts one for each clear bit above the top byte's
  // highest set bit. A 256-byte modulus whose top byte is 0x80 counts 2048; with a top byte of
  // 0x40 it counts 2047.
  size_t modulus_bits = n.n * 8;
  for (unsigned char top = n.p[0]; !(top & 0x80); top = static_cast<unsigned char>(top << 1))
    --modulus_bits;
  // Only the first 8 bytes are folded into the value. A longer stripped exponent is at least 2^64,
  // so it passes the size test without a value.
  uint64_t exponent_value = 0;
  for (size_t i = 0; i < e.n && i < 8; ++i)
    exponent_value = exponent_value << 8 | e.p[i];
  // Oddness is read from the last byte. 65537 is 0x01 0x00 0x01: its last byte is odd and its
  // value reaches MIN_EXPONENT, so it passes. An exponent of 3 fails the size test.
  return modulus_bits >= MIN_MODULUS_BITS && (e.p[e.n - 1] & 1) && (e.n > 8 || exponent_value >= MIN_EXPONENT);
}

// The messageDigest attribute's value: exactly one contentType attribute,
// naming Authenticode's content, and exactly one messageDigest.
signature_fault read_attributes(der attributes, der *message_digest) {
  // Counts matches rather than stopping at the first, so a repeated contentType or messageDigest
  // is refused. Attributes of other types are only checked for form: an OID, then a SET, then
  // nothing more.
  int digests = 0, content_types = 0;
  while (attributes.n > 0) {
    tlv attribute, type, values, value;
    if (!der_take(&attributes, TAG_SEQUENCE, &attribute) || !der_take(&attribute.value, TAG_OID, &type) ||
        !der_take(&attribute.value, TAG_SET, &values) || attribute.value.n != 0)
      return SIGNATURE_MALFORMED;
    if (is_oid(type, OID_MESSAGE_DIGEST)) {
      if (++digests > 1 || !der_take(&values.value, TAG_OCTET_STRING, &value) || values.value.n != 0)
        return SIGNATURE_MALFORMED;
      *message_digest = value.value;
    } else if (is_oid(type, OID_CONTENT_TYPE)) {
      if (++content_types > 1 || !der_take(&values.value, TAG_OID, &value) || values.value.n != 0 ||
          !is_oid(value, OID_SPC_INDIRECT_DATA))
        return SIGNATURE_MALFORMED;
    }
  }
  return digests == 1 && content_types == 1 ? SIGNATURE_HOLDS : SIGNATURE_MALFORMED;
}

// The SignedData in `signature`, the DER of the WIN_CERTIFICATE.
signature_fault read_signed_data(der signature, const unsigned char file_digest[SHA256_SIZE],
                                 build_signature *out) {
  tlv content_info, type, explicit_content, signed_data, version, digest_algorithms, inner, inner_type,
      inner_explicit, indirect, certificates, crls, signer_infos;
  // ContentInfo must hold the SignedData OID and an explicit [0] containing exactly one SEQUENCE,
  // with nothing after either.
  if (!der_take(&signature, TAG_SEQUENCE, &content_info) || !der_take(&content_info.value, TAG_OID, &type) ||
      !is_oid(type, OID_SIGNED_DATA) || !der_take(&content_info.value, TAG_CONTEXT_0, &explicit_content) ||
      content_info.value.n != 0 || !der_take(&explicit_content.value, TAG_SEQUENCE, &signed_data) ||
      explicit_content.value.n != 0)
    return SIGNATURE_MALFORMED;
  der body = signed_data.value;
  // version and digestAlgorithms are taken here but checked later. The encapsulated content must
  // be of Authenticode's indirect data type.
  if (!der_take(&body, TAG_INTEGER, &version) || !der_take(&body, TAG_SET, &digest_algorithms) ||
      !der_take(&body, TAG_SEQUENCE, &inner) || !der_take(&inner.value, TAG_OID, &inner_type))
    return SIGNATURE_MALFORMED;
  if (!is_oid(inner_type, OID_SPC_INDIRECT_DATA))
    return SIGNATURE_MALFORMED;
  if (!der_take(&inner.value, TAG_CONTEXT_0, &inner_explicit) || inner.value.n != 0 ||
      !der_take(&inner_explicit.value, TAG_SEQUENCE, &indirect) || inner_explicit.value.n != 0)
    return SIGNATURE_MALFORMED;
  // certificates [0] and crls [1] are both optional and must come in that order. Only the
  // certificates are kept, and exactly one SET of signer infos must follow.
  int have_certificates = der_take_optional(&body, TAG_CONTEXT_0, &certificates);
  der_take_optional(&body, TAG_CONTEXT_1, &crls);
  if (!der_take(&body, TAG_SET, &signer_infos) || body.n != 0)
    return SIGNATURE_MALFORMED;

  // SpcIndirectDataContent: what is signed (SpcAttributeTypeAndOptionalValue,
  // a PE image's data) and the file's digest (DigestInfo).
  der content = indirect.value;
  tlv data, data_type, digest_info, digest_algorithm, file_digest_value;
  // The SpcAttributeTypeAndOptionalValue must carry the PE image data OID; its value is not read.
  // The DigestInfo must be an algorithm and an octet string, with nothing after.
  if (!der_take(&content, TAG_SEQUENCE, &data) || !der_take(&data.value, TAG_OID, &data_type) ||
      !is_oid(data_type, OID_SPC_PE_IMAGE_DATA) || !der_take(&content, TAG_SEQUENCE, &digest_info) ||
      content.n != 0 || !read_algorithm(&digest_info.value, &digest_algorithm) ||
      !der_take(&digest_info.value, TAG_OCTET_STRING, &file_digest_value) || digest_info.value.n != 0)
    return SIGNATURE_MALFORMED;

  tlv signer_info;
  der signers = signer_infos.value;
  // Exactly one signer. A second element in the SET gives SIGNATURE_NOT_ONE_SIGNER whatever it
  // holds, while an empty SET is malformed.
  if (!der_take(&signers, TAG_SEQUENCE, &signer_info))
    return SIGNATURE_MALFORMED;
  if (signers.n != 0)
    return SIGNATURE_NOT_ONE_SIGNER;
  der signer = signer_info.value;
  tlv signer_version, issuer_and_serial, issuer, serial, signer_digest, attributes, signature_algorithm,
      encrypted_digest, unauthenticated;
  // The SignerInfo fields are read in fixed order. The authenticated attributes [0] are required,
  // because the signature covers them.
  if (!der_take(&signer, TAG_INTEGER, &signer_version) || !der_take(&signer, TAG_SEQUENCE, &issuer_and_serial) ||
      !der_take(&issuer_and_serial.value, TAG_SEQUENCE, &issuer) ||
      !der_take(&issuer_and_serial.value, TAG_INTEGER, &serial) || issuer_and_serial.value.n != 0 ||
      !read_algorithm(&signer, &signer_digest) || !der_take(&signer, TAG_CONTEXT_0, &attributes) ||
      !read_algorithm(&signer, &signature_algorithm) || !der_take(&signer, TAG_OCTET_STRING, &encrypted_digest))
    return SIGNATURE_MALFORMED;
  // A time stamp or a nested signature lives here; neither counts for an
  // offered build (the maker's tool looks at what is there).
  int have_unauthenticated = der_take_optional(&signer, TAG_CONTEXT_1, &unauthenticated);
  // Nothing may follow the optional unauthenticated attributes.
  if (signer.n != 0)
    return SIGNATURE_MALFORMED;

  // The SET of digest algorithms names the one the signer uses.
  der algorithms = digest_algorithms.value;
  tlv listed_algorithm;
  // The SET must hold exactly one algorithm, SHA-256. A second entry fails even if it is also
  // SHA-256.
  if (!read_algorithm(&algorithms, &listed_algorithm) || algorithms.n != 0 || !is_oid(listed_algorithm, OID_SHA256))
    return SIGNATURE_ALGORITHM;
  // The signature algorithm may be named either as plain RSA or as SHA-256 with RSA.
  if (!is_oid(digest_algorithm, OID_SHA256) || !is_oid(signer_digest, OID_SHA256) ||
      !(is_oid(signature_algorithm, OID_RSA) || is_oid(signature_algorithm, OID_SHA256_WITH_RSA)))
    return SIGNATURE_ALGORITHM;
  // The DigestInfo must hold exactly the digest that digest_of_layout computed for this file. A
  // byte changed anywhere outside the skipped fields fails here.
  if (file_digest_value.value.n != SHA256_SIZE ||
      memcmp(file_digest_value.value.p, file_digest, SHA256_SIZE) != 0)
    return SIGNATURE_FILE_DIGEST;

  der message_digest = {nullptr, 0};
  signature_fault fault = read_attributes(attributes.value, &message_digest);
  if (fault != SIGNATURE_HOLDS)
    return fault;
  // Authenticode hashes the content's value, without its tag and length.
  unsigned char content_digest[SHA256_SIZE];
  sha256_of(indirect.value.p, indirect.value.n, content_digest);
  if (message_digest.n != sizeof content_digest ||
      memcmp(message_digest.p, content_digest, sizeof content_digest) != 0)
    return SIGNATURE_CONTENT_DIGEST;

  // The signer is found by issuer and serial. find_signer sets out's certificate, subject and key
  // before the strength check, so they are also set when SIGNATURE_WEAK_KEY is returned.
  if (!have_certificates || !find_signer(certificates.value, issuer.whole, serial.whole, out))
    return SIGNATURE_SIGNER_MISSING;
  if (!strong_rsa_key(der{out->signer_key, out->signer_key_size}))
    return SIGNATURE_WEAK_KEY;
  out->unauthenticated = have_unauthenticated ? unauthenticated.whole.p : nullptr;
  out->unauthenticated_size = have_unauthenticated ? unauthenticated.whole.n : 0;
  // The signature covers the attributes as a SET OF, not as the implicit
  // [0] they are stored under.
  sha256_state s;
  sha256_begin(&s);
  // The stored [0] tag byte is swapped for the SET tag, and the length and content are hashed as
  // stored. For example, A0 82 01 2C ... is hashed as 31 82 01 2C ....
  sha256_add(&s, &TAG_SET, 1);
  sha256_add(&s, attributes.whole.p + 1, attributes.whole.n - 1);
  sha256_end(&s, out->signed_digest);
  // signature points at the encrypted digest's bytes inside data; nothing is copied.
  out->signature = encrypted_digest.value.p;
  out->signature_size = encrypted_digest.value.n;
  return SIGNATURE_HOLDS;
}

}  // namespace

// Reads the whole [1] kept by read_signed_data. On an early return, type points into those bytes.
unauthenticated_kind read_unauthenticated(const build_signature &signature, const unsigned char **type,
                                          size_t *type_size) {
  *type = nullptr;
  *type_size = 0;
  // A signature with no unauthenticated attributes at all counts as holding nothing beyond a time
  // stamp.
  if (!signature.unauthenticated)
    return UNAUTHENTICATED_ONLY_A_TIME_STAMP;
  der in = {signature.unauthenticated, signature.unauthenticated_size};
  tlv all;
  if (!der_next(&in, &all))
    return UNAUTHENTICATED_OTHER;
  // count numbers the attributes from 1. The first time stamp passes, and a well-formed second one
  // gives UNAUTHENTICATED_SECOND_ATTRIBUTE. A nested signature or any other type is reported at
  // once, with its OID left in type.
  for (int count = 1; all.value.n > 0; ++count) {
    tlv attribute, oid, values;
    if (!der_take(&all.value, TAG_SEQUENCE, &attribute) || !der_take(&attribute.value, TAG_OID, &oid))
      return UNAUTHENTICATED_OTHER;
    *type = oid.value.p;
    *type_size = oid.value.n;
    if (is_oid(oid, OID_NESTED_SIGNATURE))
      return UNAUTHENTICATED_NESTED_SIGNATURE;
    if (!is_oid(oid, OID_RFC3161_TIME_STAMP) || !der_take(&attribute.value, TAG_SET, &values) ||
        attribute.value.n != 0)
      return UNAUTHENTICATED_OTHER;
    if (count > 1)
      return UNAUTHENTICATED_SECOND_ATTRIBUTE;
  }
  *type = nullptr;
  *type_size = 0;
  return UNAUTHENTICATED_ONLY_A_TIME_STAMP;
}

int signer_common_name(const build_signature &signature, const unsigned char **name, size_t *size) {
  der in = {signature.signer_subject, signature.signer_subject_size};
  tlv subject, rdn, pair, oid, value;
  if (!der_take(&in, TAG_SEQUENCE, &subject))
    return 0;
  // Walks each RDN SET and each type-and-value pair inside it, returning the first common name
  // found. The value's string tag is not checked, so the bytes come in whatever string type the
  // certificate uses.
  while (der_take(&subject.value, TAG_SET, &rdn))
    while (der_take(&rdn.value, TAG_SEQUENCE, &pair))
      if (der_take(&pair.value, TAG_OID, &oid) && is_oid(oid, OID_COMMON_NAME) && der_next(&pair.value, &value)) {
        *name = value.value.p;
        *size = value.value.n;
        return 1;
      }
  return 0;
}

// Each enumerator has its own text. The final return covers a value outside the enum.
const char *signature_fault_text(signature_fault fault) {
  switch (fault) {
    case SIGNATURE_HOLDS:
      return "the signature holds";
    case SIGNATURE_NOT_A_PE:
      return "not a PE image";
    case SIGNATURE_NONE:
      return "no Authenticode signature";
    case SIGNATURE_TABLE_NOT_LAST:
      return "the certificate table is not the file's 8-byte aligned last part";
    case SIGNATURE_NOT_ONE_ENTRY:
      return "the certificate table does not hold exactly one PKCS#7 WIN_CERTIFICATE";
    case SIGNATURE_MALFORMED:
      return "the signature is not one well-formed Authenticode SignedData";
    case SIGNATURE_NOT_ONE_SIGNER:
      return "the signature does not have exactly one signer";
    case SIGNATURE_ALGORITHM:
      return "the signature does not use SHA-256 with RSA";
    case SIGNATURE_FILE_DIGEST:
      return "the signed digest is not the file's Authenticode digest";
    case SIGNATURE_CONTENT_DIGEST:
      return "the messageDigest attribute is not the digest of the signed content";
    case SIGNATURE_SIGNER_MISSING:
      return "the signer's certificate is not in the signature";
    case SIGNATURE_NOT_PINNED:
      return "the signer's key is not pinned";
    case SIGNATURE_DOES_NOT_VERIFY:
      return "the signer's signature does not verify with its key";
    case SIGNATURE_WEAK_KEY:
      return "the signer's key is not an RSA key of at least 2048 bits with an odd public exponent of at least 65537";
    case SIGNATURE_UNREADABLE_FILE:
      return "the file cannot be read";
  }
  return "unknown fault";
}

int authenticode_digest(const unsigned char *data, size_t size, unsigned char digest[SHA256_SIZE]) {
  pe_layout pe;
  // Requires the security directory entry, so a PE image without one has no digest here.
  return read_pe_layout(data, size, &pe) && pe.has_security_entry && digest_of_layout(data, size, pe, digest);
}

signature_fault read_build_signature(const unsigned char *data, size_t size, build_signature *out) {
  pe_layout pe;
  // An image without a security entry is reported the same way as one that is not a PE.
  if (!read_pe_layout(data, size, &pe) || !pe.has_security_entry)
    return SIGNATURE_NOT_A_PE;
  if (pe.table_size == 0)
    return SIGNATURE_NONE;
  // The table must start on 8 bytes, end exactly at the file's end, and lie after both the image's
  // contents and the directory entry. Nothing signed can then follow it, and digest_of_layout's
  // bounds hold.
  if (pe.table_at % TABLE_ALIGNMENT != 0 || pe.table_at + pe.table_size != size || pe.table_at < pe.contents_end ||
      pe.table_at < pe.directory_entry_at + 8)
    return SIGNATURE_TABLE_NOT_LAST;
  const unsigned char *entry = data + pe.table_at;
  // A table shorter than the 8-byte header reads as length 0, which fails the first test below.
  // The later read_le calls are reached only when those header bytes exist.
  uint64_t entry_length = pe.table_size >= WIN_CERTIFICATE_HEADER ? read_le(entry, 4) : 0;
  if (entry_length < WIN_CERTIFICATE_HEADER || entry_length > pe.table_size ||
      read_le(entry + 4, 2) != WIN_CERT_REVISION_2_0 || read_le(entry + 6, 2) != WIN_CERT_TYPE_PKCS_SIGNED_DATA)
    return SIGNATURE_NOT_ONE_ENTRY;
  // The DER lies inside the entry; the entry's length may count the
  // padding after it (as osslsigncode writes it) or not.
  der in = {entry + WIN_CERTIFICATE_HEADER, static_cast<size_t>(entry_length - WIN_CERTIFICATE_HEADER)};
  tlv signature;
  if (!der_next(&in, &signature))
    return SIGNATURE_MALFORMED;
  // der_end is the offset just past the DER; at most 7 bytes may follow it, all zero. A 4096-byte
  // file whose DER ends at 4090 leaves 6 zero bytes and passes; one ending at 4088 leaves 8 and
  // fails.
  size_t der_end = static_cast<size_t>(signature.whole.p + signature.whole.n - data);
  if (size - der_end >= TABLE_ALIGNMENT)
    return SIGNATURE_NOT_ONE_ENTRY;
  for (size_t i = der_end; i < size; ++i)
    if (data[i] != 0)
      return SIGNATURE_NOT_ONE_ENTRY;

  unsigned char file_digest[SHA256_SIZE];
  // A failure here is reported as a table-placement fault.
  if (!digest_of_layout(data, size, pe, file_digest))
    return SIGNATURE_TABLE_NOT_LAST;
  // Passes the single element just read, whole, so the SignedData is parsed from its own encoding.
  return read_signed_data(signature.whole, file_digest, out);
}

signature_fault check_build_signature(const unsigned char *data, size_t size, const unsigned char (*pins)[SHA256_SIZE],
                                      size_t count) {
  build_signature signature;
  signature_fault fault = read_build_signature(data, size, &signature);
  if (fault != SIGNATURE_HOLDS)
    return fault;
  unsigned char key_pin[SHA256_SIZE];
  // The pin is the SHA-256 of the SubjectPublicKeyInfo DER exactly as it appears in the
  // certificate.
  sha256_of(signature.signer_key, signature.signer_key_size, key_pin);
  int pinned = 0;
  // Every pin is compared, with no early exit. With a count of zero, nothing is pinned.
  for (size_t i = 0; i < count; ++i)
    pinned |= memcmp(key_pin, pins[i], sizeof key_pin) == 0;
  if (!pinned)
    return SIGNATURE_NOT_PINNED;
  // This is the only step that uses the key; every earlier step reads structure.
  if (!signature_verifies(signature.signer_key, signature.signer_key_size, signature.signed_digest,
                          signature.signature, signature.signature_size))
    return SIGNATURE_DOES_NOT_VERIFY;
  return SIGNATURE_HOLDS;
}

signature_fault check_build_signature_file(const char *path, const unsigned char (*pins)[SHA256_SIZE], size_t count) {
  size_t size = 0;
  // The file is read whole into memory and freed after the check, so no pointer from the filled
  // signature outlives this call.
  unsigned char *data = read_build_file(path, &size);
  if (!data)
    return SIGNATURE_UNREADABLE_FILE;
  signature_fault fault = check_build_signature(data, size, pins, count);
  free(data);
  return fault;
}

int file_authenticode_digest(const char *path, unsigned char digest[SHA256_SIZE]) {
  size_t size = 0;
  unsigned char *data = read_build_file(path, &size);
  // free accepts null, so a single free covers both a failed read and a finished check.
  int ok = data && authenticode_digest(data, size, digest);
  free(data);
  return ok;
}
