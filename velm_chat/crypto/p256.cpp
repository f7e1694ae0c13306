/*
 * Does the P-256 arithmetic for key agreement on OpenSSL big numbers and curve points. Public keys
 * come in as base64 or raw bytes and pass through fromBytes, which checks format, range and curve
 * equation before a PublicPoint exists. publicPointOf and sharedX reduce the private scalar modulo
 * the group order, multiply a point by it, and answer none at infinity. All of this shares one set
 * of curve parameters and one scratch context per thread. Numbers and points are held by
 * unique_ptrs whose deleters erase the memory on release.
 */
#include "velm_chat/crypto/p256.h"

#include "velm_chat/crypto/digest.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <stdexcept>

namespace velm::chat::crypto::p256 {

namespace {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using Point = std::unique_ptr<EC_POINT, decltype(&EC_POINT_clear_free)>;
using BnCtx = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

Bn newBn() {
    Bn bn(BN_new(), &BN_clear_free);
    if (!bn) throw std::runtime_error("P-256: out of memory");
    return bn;
}

Bn bnFrom(const unsigned char* data, qsizetype size) {
    // BN_bin2bn reads unsigned big-endian bytes and allocates the number when given no target: 01
    // 00 gives 256, and no bytes give 0.
    Bn bn(BN_bin2bn(data, int(size), nullptr), &BN_clear_free);
    if (!bn) throw std::runtime_error("P-256: out of memory");
    return bn;
}

// The curve and its parameters, built once per thread.
struct Curve {
    EC_GROUP* group = nullptr;
    // Allocated before the constructor body runs, because EC_GROUP_get_curve and
    // EC_GROUP_get_order write into existing numbers.
    Bn p = newBn(), a = newBn(), b = newBn(), order = newBn();
    BnCtx ctx{BN_CTX_new(), &BN_CTX_free};

    Curve() {
        group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        if (!group || !ctx || EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx.get()) != 1 ||
            EC_GROUP_get_order(group, order.get(), ctx.get()) != 1) {
            throw std::runtime_error("P-256: curve parameters unavailable");
        }
    }
    ~Curve() { EC_GROUP_free(group); }
};

Curve& curve() {
    // Per thread because a BN_CTX is scratch space that two threads must not use at once; built on
    // the thread's first use.
    thread_local Curve c;
    return c;
}

Point newPoint() {
    Point pt(EC_POINT_new(curve().group), &EC_POINT_clear_free);
    if (!pt) throw std::runtime_error("P-256: out of memory");
    return pt;
}

Bn reducedScalar(const SecureBytes& scalar) {
    Curve& c = curve();
    Bn d = bnFrom(scalar.data(), scalar.size());
    // Brings d into the range 0 to order - 1: a scalar equal to the order becomes 0, and order + 1
    // becomes 1.
    if (BN_nnmod(d.get(), d.get(), c.order.get(), c.ctx.get()) != 1) throw std::runtime_error("P-256: scalar reduction failed");
    return d;
}

// y^2 = (x^2 + a) * x + b over the field.
bool onCurve(const BIGNUM* x, const BIGNUM* y) {
    Curve& c = curve();
    Bn lhs = newBn(), rhs = newBn();
    if (BN_mod_sqr(lhs.get(), y, c.p.get(), c.ctx.get()) != 1 || BN_mod_sqr(rhs.get(), x, c.p.get(), c.ctx.get()) != 1 ||
        BN_mod_add(rhs.get(), rhs.get(), c.a.get(), c.p.get(), c.ctx.get()) != 1 ||
        BN_mod_mul(rhs.get(), rhs.get(), x, c.p.get(), c.ctx.get()) != 1 ||
        BN_mod_add(rhs.get(), rhs.get(), c.b.get(), c.p.get(), c.ctx.get()) != 1) {
        throw std::runtime_error("P-256: field arithmetic failed");
    }
    // Both sides were left reduced to 0 to p - 1, so equal field elements are equal numbers and a
    // plain comparison is enough.
    return BN_cmp(lhs.get(), rhs.get()) == 0;
}

Point toPoint(const PublicPoint& pub) {
    const auto* raw = reinterpret_cast<const unsigned char*>(pub.bytes().constData());
    Point pt = newPoint();
    // The length passed is the constant, not the array's own size, which relies on fromBytes
    // having accepted 65 bytes.
    if (EC_POINT_oct2point(curve().group, pt.get(), raw, size_t(kPointBytes), curve().ctx.get()) != 1) {
        throw std::runtime_error("Invalid public key: point is not on the P-256 curve");
    }
    return pt;
}

std::optional<PublicPoint> encode(const EC_POINT* pt) {
    Curve& c = curve();
    // Infinity has no X and Y, and OpenSSL encodes it as a single byte, which would fail the
    // 65-byte check below.
    if (EC_POINT_is_at_infinity(c.group, pt)) return std::nullopt;
    QByteArray out(kPointBytes, '\0');
    if (EC_POINT_point2oct(c.group, pt, POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<unsigned char*>(out.data()),
                           size_t(kPointBytes), c.ctx.get()) != size_t(kPointBytes)) {
        throw std::runtime_error("P-256: point encoding failed");
    }
    // Computed points take the same checks as received ones.
    return PublicPoint::fromBytes(out);
}

}  // namespace

PublicPoint PublicPoint::fromBytes(QByteArrayView bytes) {
    // The length is tested first so that bytes[0] is not read from an empty view.
    if (bytes.size() != kPointBytes || static_cast<unsigned char>(bytes[0]) != 0x04) {
        throw std::runtime_error("Invalid public key format");
    }
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    Bn x = bnFrom(raw + 1, kCoordinateBytes);
    // X takes bytes 1 to 32 and Y bytes 33 to 64, after the prefix byte.
    Bn y = bnFrom(raw + 1 + kCoordinateBytes, kCoordinateBytes);
    Curve& c = curve();
    // The field arithmetic in onCurve reduces its inputs, so without this test it would accept x +
    // p just as it accepts x.
    if (BN_cmp(x.get(), c.p.get()) >= 0 || BN_cmp(y.get(), c.p.get()) >= 0) {
        throw std::runtime_error("Invalid public key: coordinate out of range");
    }
    if (!onCurve(x.get(), y.get())) throw std::runtime_error("Invalid public key: point is not on the P-256 curve");
    Point pt = newPoint();
    if (EC_POINT_set_affine_coordinates(c.group, pt.get(), x.get(), y.get(), c.ctx.get()) != 1) {
        throw std::runtime_error("Invalid public key: point is not on the P-256 curve");
    }
    if (EC_POINT_is_at_infinity(c.group, pt.get())) throw std::runtime_error("Invalid public key: point at infinity");
    return PublicPoint(bytes.toByteArray());
}

PublicPoint PublicPoint::fromBase64(const QString& text) {
    // The abort option makes a stray character an error; by default Qt skips it and decodes the
    // rest.
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw std::runtime_error("Invalid public key format");
    return fromBytes(decoded.decoded);
}

QString PublicPoint::fingerprint() const { return QString::fromLatin1(sha256(bytes_).toBase64()); }

bool isZeroScalar(const SecureBytes& scalar) { return BN_is_zero(reducedScalar(scalar).get()); }

std::optional<PublicPoint> publicPointOf(const SecureBytes& scalar) {
    Curve& c = curve();
    Bn d = reducedScalar(scalar);
    Point pt = newPoint();
    // EC_POINT_mul can add a generator term and a point term; the two nulls leave only G * d.
    if (EC_POINT_mul(c.group, pt.get(), d.get(), nullptr, nullptr, c.ctx.get()) != 1) {
        throw std::runtime_error("P-256: scalar multiplication failed");
    }
    return encode(pt.get());
}

std::optional<SecureBytes> sharedX(const SecureBytes& scalar, const PublicPoint& peer) {
    Curve& c = curve();
    Bn d = reducedScalar(scalar);
    Point q = toPoint(peer);
    Point s = newPoint();
    // Here the generator's scalar is null instead, leaving only the peer's point times d.
    if (EC_POINT_mul(c.group, s.get(), nullptr, q.get(), d.get(), c.ctx.get()) != 1) {
        throw std::runtime_error("P-256: scalar multiplication failed");
    }
    if (EC_POINT_is_at_infinity(c.group, s.get())) return std::nullopt;
    Bn x = newBn();
    // Y is passed as null because only X is the shared value.
    if (EC_POINT_get_affine_coordinates(c.group, s.get(), x.get(), nullptr, c.ctx.get()) != 1) {
        throw std::runtime_error("P-256: point decoding failed");
    }
    SecureBytes out(kCoordinateBytes);
    // Pads with leading zeros to the full width, so an X that fits in 31 bytes still gives 32, the
    // first being 00.
    if (BN_bn2binpad(x.get(), out.data(), kCoordinateBytes) != kCoordinateBytes) {
        throw std::runtime_error("P-256: coordinate encoding failed");
    }
    return out;
}

}  // namespace velm::chat::crypto::p256
