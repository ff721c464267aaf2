// Sample conversions between the five memory data types, one function per
// (source, destination) pair, collected in the table cnvrt.
//
// Every member converts a whole chunk in one loop: the value is formed in
// single precision, shifted by 128 between the signed and unsigned 8-bit
// ranges under IMG_SHIFT, rounded half away from zero under IMG_ROUNDING,
// clipped to the destination range (counting under- and overflows) and
// truncated toward zero. Multi-byte samples may be byte-swapped in place:
// bit 0 of `swap` swaps the source before, bit 1 the destination after.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Vids.h"

namespace {

const int kSwapSource = 1;
const int kSwapDestination = 2;

bool shiftWanted(int flags) {
    return (flags & IMG_SHIFT) != 0;
}
bool roundingWanted(int flags) {
    return (flags & IMG_ROUNDING) != 0;
}

// A scale factor below 1 carries no meaning; taking it as 1 keeps every
// conversion from dividing by zero or by a negative number.
int saneScale(int s) {
    return s > 0 ? s : 1;
}

// Only 1, 2 and 4 bits share a byte; anything else is a plain 8-bit sample.
int saneBits(int bits) {
    return (bits == 1 || bits == 2 || bits == 4) ? bits : 8;
}

float roundAway(float v) {
    if (v > 0) return static_cast<float>(static_cast<double>(v) + 0.5);
    return static_cast<float>(static_cast<double>(v) - 0.5);
}

float applyRounding(float v, int flags) {
    return roundingWanted(flags) ? roundAway(v) : v;
}

// Brings v into [lo, hi]. A NaN has no place in any integer range: it lands
// on the lower bound and counts as an underflow.
float clipRange(float v, float lo, float hi, float* under, float* over) {
    if (v < lo || std::isnan(v)) {
        *under += 1.0f;
        return lo;
    }
    if (v > hi) {
        *over += 1.0f;
        return hi;
    }
    return v;
}

// Packed destinations check the upper bound first.
float clipPacked(float v, float max, float* under, float* over) {
    if (v > max) {
        *over += 1.0f;
        return max;
    }
    if (v < 0 || std::isnan(v)) {
        *under += 1.0f;
        return 0.0f;
    }
    return v;
}

// Element access through memcpy: caller buffers need not be aligned.
int loadI2(const unsigned char* p, long i) {
    int16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    return v;
}
int loadUI2(const unsigned char* p, long i) {
    uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    return v;
}
float loadR(const unsigned char* p, long i) {
    float v;
    std::memcpy(&v, p + 4 * i, 4);
    return v;
}
void storeI2(unsigned char* p, long i, int value) {
    int16_t v = static_cast<int16_t>(value);
    std::memcpy(p + 2 * i, &v, 2);
}
void storeUI2(unsigned char* p, long i, int value) {
    uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(p + 2 * i, &v, 2);
}
void storeR(unsigned char* p, long i, float v) {
    std::memcpy(p + 4 * i, &v, 4);
}

void swapInt2(void* p, long n) {
    unsigned char* b = static_cast<unsigned char*>(p);
    for (long i = 0; i < n; ++i, b += 2) {
        unsigned char t = b[0];
        b[0] = b[1];
        b[1] = t;
    }
}

void swapReal(void* p, long n) {
    unsigned char* b = static_cast<unsigned char*>(p);
    for (long i = 0; i < n; ++i, b += 4) {
        unsigned char t = b[0];
        b[0] = b[3];
        b[3] = t;
        t = b[1];
        b[1] = b[2];
        b[2] = t;
    }
}

// Reads the samples of an IMG_DATA_UBYTE buffer: one per byte, or several
// per byte with the first one in the least significant bits.
class UbReader {
  public:
    UbReader(const void* p, int bits)
        : p_(static_cast<const unsigned char*>(p)),
          bits_(saneBits(bits)),
          per_(8 / bits_),
          mask_((1u << bits_) - 1u),
          k_(0) {}
    bool packed() const { return bits_ < 8; }
    int perByte() const { return per_; }
    unsigned next() {
        if (bits_ == 8) return *p_++;
        unsigned v = (static_cast<unsigned>(*p_) >> (bits_ * k_)) & mask_;
        if (++k_ == per_) {
            k_ = 0;
            ++p_;
        }
        return v;
    }
    const unsigned char* position() const { return p_; }

  private:
    const unsigned char* p_;
    int bits_;
    int per_;
    unsigned mask_;
    int k_;
};

// Writes the samples of an IMG_DATA_UBYTE buffer, packing when bits < 8.
class UbWriter {
  public:
    UbWriter(void* p, int bits)
        : p_(static_cast<unsigned char*>(p)),
          bits_(saneBits(bits)),
          per_(8 / bits_),
          mask_((1u << bits_) - 1u),
          k_(0),
          acc_(0) {}
    bool packed() const { return bits_ < 8; }
    int perByte() const { return per_; }
    float max() const { return static_cast<float>(mask_); }
    void put(unsigned v) {
        if (bits_ == 8) {
            *p_++ = static_cast<unsigned char>(v);
            return;
        }
        acc_ |= (v & mask_) << (bits_ * k_);
        if (++k_ == per_) {
            *p_++ = static_cast<unsigned char>(acc_);
            acc_ = 0;
            k_ = 0;
        }
    }
    unsigned char* position() const { return p_; }

  private:
    unsigned char* p_;
    int bits_;
    int per_;
    unsigned mask_;
    int k_;
    unsigned acc_;
};

// Packed data move in whole bytes only: the samples of a partial group are
// left out.
long wholeGroups(long count, int per) {
    if (count < 0) return 0;
    return count - count % per;
}

long usableCount(long count) {
    return count < 0 ? 0 : count;
}

// Stores v, already clipped into the writer's range, as an unsigned sample.
void putClipped(UbWriter& out, float v) {
    out.put(static_cast<unsigned>(static_cast<int>(v)));
}

// Common tail of the members with an IMG_DATA_UBYTE destination and a
// numeric value v: 8-bit range 0..255, or 0..max when packed.
void putUb(UbWriter& out, float v, float* under, float* over) {
    if (out.packed())
        putClipped(out, clipPacked(v, out.max(), under, over));
    else
        putClipped(out, clipRange(v, 0.0f, 255.0f, under, over));
}

}  // namespace

void Shuffle_int2(void* p, int n) {
    if (p != nullptr && n > 0) swapInt2(p, n);
}

void Shuffle_real(void* p, int n) {
    if (p != nullptr && n > 0) swapReal(p, n);
}

// ---------------------------------------------------------------- from b

int btob(void** dst, void** src, long count, int, int, int, int, int, int, float*, float*) {
    long n = usableCount(count);
    std::memmove(*dst, *src, static_cast<size_t>(n));
    *dst = static_cast<unsigned char*>(*dst) + n;
    *src = static_cast<unsigned char*>(*src) + n;
    return 0;
}

int btoi2(void** dst, void** src, long count, int t, int, int, int, int, int swap, float* under,
          float* over) {
    long n = usableCount(count);
    const signed char* in = static_cast<const signed char*>(*src);
    unsigned char* out = static_cast<unsigned char*>(*dst);
    float ft = static_cast<float>(saneScale(t));
    for (long i = 0; i < n; ++i) {
        float v = static_cast<float>(in[i]) * ft;
        storeI2(out, i, static_cast<int>(clipRange(v, -32768.0f, 32767.0f, under, over)));
    }
    if (swap & kSwapDestination) swapInt2(out, n);
    *src = const_cast<signed char*>(in + n);
    *dst = out + 2 * n;
    return 0;
}

int btor(void** dst, void** src, long count, int, int, int, int, int, int swap, float*, float*) {
    long n = usableCount(count);
    const signed char* in = static_cast<const signed char*>(*src);
    unsigned char* out = static_cast<unsigned char*>(*dst);
    for (long i = 0; i < n; ++i) storeR(out, i, static_cast<float>(in[i]));
    if (swap & kSwapDestination) swapReal(out, n);
    *src = const_cast<signed char*>(in + n);
    *dst = out + 4 * n;
    return 0;
}

int btoub(void** dst, void** src, long count, int, int, int dst_bits, int, int flags, int, float* under,
          float* over) {
    UbWriter out(*dst, dst_bits);
    long n = out.packed() ? wholeGroups(count, out.perByte()) : usableCount(count);
    const signed char* in = static_cast<const signed char*>(*src);
    bool shift = shiftWanted(flags);
    for (long i = 0; i < n; ++i) {
        int x = in[i];
        if (out.packed()) {
            float v = static_cast<float>(x);
            if (shift) v += 128.0f;
            putClipped(out, clipPacked(v, out.max(), under, over));
        } else if (shift) {
            // The signed range maps onto 0..255 exactly: nothing to clip.
            out.put(static_cast<unsigned>(x + 128) & 0xFFu);
        } else if (x < 0) {
            *under += 1.0f;
            out.put(0);
        } else {
            out.put(static_cast<unsigned>(x));
        }
    }
    *src = const_cast<signed char*>(in + n);
    *dst = out.position();
    return 0;
}

int btoui2(void** dst, void** src, long count, int t, int, int, int, int flags, int swap, float* under,
           float* over) {
    long n = usableCount(count);
    const signed char* in = static_cast<const signed char*>(*src);
    unsigned char* out = static_cast<unsigned char*>(*dst);
    float ft = static_cast<float>(saneScale(t));
    bool shift = shiftWanted(flags);
    for (long i = 0; i < n; ++i) {
        int x = in[i];
        if (shift) x += 128;
        float v = static_cast<float>(x) * ft;
        storeUI2(out, i, static_cast<int>(clipRange(v, 0.0f, 65535.0f, under, over)));
    }
    if (swap & kSwapDestination) swapInt2(out, n);
    *src = const_cast<signed char*>(in + n);
    *dst = out + 2 * n;
    return 0;
}

// ---------------------------------------------------------------- from i2

int i2tob(void** dst, void** src, long count, int, int s, int, int, int flags, int swap, float* under,
          float* over) {
    long n = usableCount(count);
    unsigned char* in = static_cast<unsigned char*>(*src);
    signed char* out = static_cast<signed char*>(*dst);
    if (swap & kSwapSource) swapInt2(in, n);
    float fs = static_cast<float>(saneScale(s));
    for (long i = 0; i < n; ++i) {
        float v = applyRounding(static_cast<float>(loadI2(in, i)) / fs, flags);
        out[i] = static_cast<signed char>(static_cast<int>(clipRange(v, -128.0f, 127.0f, under, over)));
    }
    *src = in + 2 * n;
    *dst = out + n;
    return 0;
}

int i2toi2(void** dst, void** src, long count, int t, int s, int, int, int flags, int swap, float* under,
           float* over) {
    long n = usableCount(count);
    unsigned char* in = static_cast<unsigned char*>(*src);
    unsigned char* out = static_cast<unsigned char*>(*dst);
    if (swap & kSwapSource) swapInt2(in, n);
    int ti = saneScale(t);
    int si = saneScale(s);
    if (ti == si) {
        std::memmove(out, in, static_cast<size_t>(2 * n));
    } else {
        float factor = static_cast<float>(ti) / static_cast<float>(si);
        for (long i = 0; i < n; ++i) {
            float v = applyRounding(static_cast<float>(loadI2(in, i)) * factor, flags);
            storeI2(out, i, static_cast<int>(clipRange(v, -32768.0f, 32767.0f, under, over)));
        }
    }
    if (swap & kSwapDestination) swapInt2(out, n);
    *src = in + 2 * n;
    *dst = out + 2 * n;
    return 0;
}

int i2tor(void** dst, void** src, long count, int, int s, int, int, int, int swap, float*, float*) {
    long n = usableCount(count);
    unsigned char* in = static_cast<unsigned char*>(*src);
    unsigned char* out = static_cast<unsigned char*>(*dst);
    if (swap & kSwapSource) swapInt2(in, n);
    int si = saneScale(s);
    // The integer quotient: with a scale above 1 the fraction is lost.
    for (long i = 0; i < n; ++i) storeR(out, i, static_cast<float>(loadI2(in, i) / si));
    if (swap & kSwapDestination) swapReal(out, n);
    *src = in + 2 * n;
    *dst = out + 4 * n;
    return 0;
}

int i2toub(void** dst, void** src, long count, int, int s, int dst_bits, int, int flags, int swap,
           float* under, float* over) {
    UbWriter out(*dst, dst_bits);
    long n = out.packed() ? wholeGroups(count, out.perByte()) : usableCount(count);
    unsigned char* in = static_cast<unsigned char*>(*src);
    if (swap & kSwapSource) swapInt2(in, n);
    float fs = static_cast<float>(saneScale(s));
    bool shift = shiftWanted(flags);
    for (long i = 0; i < n; ++i) {
        float v = static_cast<float>(loadI2(in, i)) / fs;
        if (shift) v += 128.0f;
        putUb(out, applyRounding(v, flags), under, over);
    }
    *src = in + 2 * n;
    *dst = out.position();
    return 0;
}

int i2toui2(void** dst, void** src, long count, int t, int s, int, int, int flags, int swap, float* under,
            float* over) {
    long n = usableCount(count);
    unsigned char* in = static_cast<unsigned char*>(*src);
    unsigned char* out = static_cast<unsigned char*>(*dst);
    if (swap & kSwapSource) swapInt2(in, n);
    float factor = static_cast<float>(saneScale(t)) / static_cast<float>(saneScale(s));
    for (long i = 0; i < n; ++i) {
        float v = applyRounding(static_cast<float>(loadI2(in, i)) * factor, flags);
        storeUI2(out, i, static_cast<int>(clipRange(v, 0.0f, 65535.0f, under, over)));
    }
    if (swap & kSwapDestination) swapInt2(out, n);
    *src = in + 2 * n;
    *dst = out + 2 * n;
    return 0;
}

// ---------------------------------------------------------------- from r

int rtob(void** dst, void** src, long count, int, int, int, int, int flags, int swap, float* under,
         float* over) {
    long n = usableCount(count);
    unsigned char* in = static_cast<unsigned char*>(*src);
    signed char* out = static_cast<signed char*>(*dst);
    if (swap & kSwapSource) swapReal(in, n);
    for (long i = 0; i < n; ++i) {
        float v = applyRounding(loadR(in, i), flags);
        out[i] = static_cast<signed char>(static_cast<int>(clipRange(v, -128.0f, 127.0f, under, over)));
    }
    *src = in + 4 * n;
    *dst = out + n;
    return 0;
}

int rtoi2(void** dst, void** src, long count, int t, int, int, int, int flags, int swap, float* under,
          float* over) {
    long n = usableCount(count);
    unsigned char* in = static_cast<unsigned char*>(*src);
    unsigned char* out = static_cast<unsigned char*>(*dst);
    if (swap & kSwapSource) swapReal(in, n);
    float ft = static_cast<float>(saneScale(t));
    for (long i = 0; i < n; ++i) {
        float v = applyRounding(loadR(in, i) * ft, flags);
        storeI2(out, i, static_cast<int>(clipRange(v, -32768.0f, 32767.0f, under, over)));
    }
    if (swap & kSwapDestination) swapInt2(out, n);
    *src = in + 4 * n;
    *dst = out + 2 * n;
    return 0;
}

int rtor(void** dst, void** src, long count, int, int, int, int, int, int swap, float*, float*) {
    long n = usableCount(count);
    unsigned char* in = static_cast<unsigned char*>(*src);
    unsigned char* out = static_cast<unsigned char*>(*dst);
    if (swap & kSwapSource) swapReal(in, n);
    std::memmove(out, in, static_cast<size_t>(4 * n));
    if (swap & kSwapDestination) swapReal(out, n);
    *src = in + 4 * n;
    *dst = out + 4 * n;
    return 0;
}

int rtoub(void** dst, void** src, long count, int, int, int dst_bits, int, int flags, int swap, float* under,
          float* over) {
    UbWriter out(*dst, dst_bits);
    long n = out.packed() ? wholeGroups(count, out.perByte()) : usableCount(count);
    unsigned char* in = static_cast<unsigned char*>(*src);
    if (swap & kSwapSource) swapReal(in, n);
    for (long i = 0; i < n; ++i) putUb(out, applyRounding(loadR(in, i), flags), under, over);
    *src = in + 4 * n;
    *dst = out.position();
    return 0;
}

int rtoui2(void** dst, void** src, long count, int t, int, int, int, int flags, int swap, float* under,
           float* over) {
    long n = usableCount(count);
    unsigned char* in = static_cast<unsigned char*>(*src);
    unsigned char* out = static_cast<unsigned char*>(*dst);
    if (swap & kSwapSource) swapReal(in, n);
    float ft = static_cast<float>(saneScale(t));
    for (long i = 0; i < n; ++i) {
        float v = applyRounding(loadR(in, i) * ft, flags);
        storeUI2(out, i, static_cast<int>(clipRange(v, 0.0f, 65535.0f, under, over)));
    }
    if (swap & kSwapDestination) swapInt2(out, n);
    *src = in + 4 * n;
    *dst = out + 2 * n;
    return 0;
}

// ---------------------------------------------------------------- from ub

int ubtob(void** dst, void** src, long count, int, int, int, int src_bits, int flags, int, float*,
          float* over) {
    UbReader in(*src, src_bits);
    long n = in.packed() ? wholeGroups(count, in.perByte()) : usableCount(count);
    signed char* out = static_cast<signed char*>(*dst);
    bool shift = shiftWanted(flags);
    for (long i = 0; i < n; ++i) {
        unsigned x = in.next();
        if (in.packed()) {
            out[i] = static_cast<signed char>(x);  // at most 15: always fits
        } else if (shift) {
            out[i] = static_cast<signed char>(static_cast<int>(x) - 128);
        } else if (x > 127) {
            *over += 1.0f;
            out[i] = 127;
        } else {
            out[i] = static_cast<signed char>(x);
        }
    }
    *src = const_cast<unsigned char*>(in.position());
    *dst = out + n;
    return 0;
}

int ubtoi2(void** dst, void** src, long count, int t, int, int, int src_bits, int flags, int swap,
           float* under, float* over) {
    UbReader in(*src, src_bits);
    long n = in.packed() ? wholeGroups(count, in.perByte()) : usableCount(count);
    unsigned char* out = static_cast<unsigned char*>(*dst);
    float ft = static_cast<float>(saneScale(t));
    bool shift = shiftWanted(flags);
    for (long i = 0; i < n; ++i) {
        int x = static_cast<int>(in.next());
        if (shift) x -= 128;
        float v = static_cast<float>(x) * ft;
        storeI2(out, i, static_cast<int>(clipRange(v, -32768.0f, 32767.0f, under, over)));
    }
    if (swap & kSwapDestination) swapInt2(out, n);
    *src = const_cast<unsigned char*>(in.position());
    *dst = out + 2 * n;
    return 0;
}

int ubtor(void** dst, void** src, long count, int, int, int, int src_bits, int, int swap, float*, float*) {
    UbReader in(*src, src_bits);
    long n = in.packed() ? wholeGroups(count, in.perByte()) : usableCount(count);
    unsigned char* out = static_cast<unsigned char*>(*dst);
    for (long i = 0; i < n; ++i) storeR(out, i, static_cast<float>(in.next()));
    if (swap & kSwapDestination) swapReal(out, n);
    *src = const_cast<unsigned char*>(in.position());
    *dst = out + 4 * n;
    return 0;
}

int ubtoub(void** dst, void** src, long count, int, int, int dst_bits, int src_bits, int, int, float*,
           float* over) {
    UbReader in(*src, src_bits);
    UbWriter out(*dst, dst_bits);
    int per = in.perByte() > out.perByte() ? in.perByte() : out.perByte();
    long n = wholeGroups(count, per);
    if (saneBits(src_bits) == saneBits(dst_bits)) {
        // Same layout on both sides: the bytes are copied, count / p of them.
        long bytes = n / per;
        std::memmove(*dst, *src, static_cast<size_t>(bytes));
        *src = static_cast<unsigned char*>(*src) + bytes;
        *dst = static_cast<unsigned char*>(*dst) + bytes;
        return 0;
    }
    unsigned max = static_cast<unsigned>(out.max());
    for (long i = 0; i < n; ++i) {
        unsigned x = in.next();
        if (x > max) {
            *over += 1.0f;
            x = max;
        }
        out.put(x);
    }
    *src = const_cast<unsigned char*>(in.position());
    *dst = out.position();
    return 0;
}

int ubtoui2(void** dst, void** src, long count, int t, int, int, int src_bits, int, int swap, float* under,
            float* over) {
    UbReader in(*src, src_bits);
    long n = in.packed() ? wholeGroups(count, in.perByte()) : usableCount(count);
    unsigned char* out = static_cast<unsigned char*>(*dst);
    float ft = static_cast<float>(saneScale(t));
    for (long i = 0; i < n; ++i) {
        float v = static_cast<float>(in.next()) * ft;
        storeUI2(out, i, static_cast<int>(clipRange(v, 0.0f, 65535.0f, under, over)));
    }
    if (swap & kSwapDestination) swapInt2(out, n);
    *src = const_cast<unsigned char*>(in.position());
    *dst = out + 2 * n;
    return 0;
}

// ---------------------------------------------------------------- from ui2

int ui2tob(void** dst, void** src, long count, int, int s, int, int, int flags, int swap, float* under,
           float* over) {
    long n = usableCount(count);
    unsigned char* in = static_cast<unsigned char*>(*src);
    signed char* out = static_cast<signed char*>(*dst);
    if (swap & kSwapSource) swapInt2(in, n);
    float fs = static_cast<float>(saneScale(s));
    bool shift = shiftWanted(flags);
    for (long i = 0; i < n; ++i) {
        float v = static_cast<float>(loadUI2(in, i)) / fs;
        if (shift) v -= 128.0f;
        v = applyRounding(v, flags);
        out[i] = static_cast<signed char>(static_cast<int>(clipRange(v, -128.0f, 127.0f, under, over)));
    }
    *src = in + 2 * n;
    *dst = out + n;
    return 0;
}

int ui2toi2(void** dst, void** src, long count, int t, int s, int, int, int flags, int swap, float* under,
            float* over) {
    long n = usableCount(count);
    unsigned char* in = static_cast<unsigned char*>(*src);
    unsigned char* out = static_cast<unsigned char*>(*dst);
    if (swap & kSwapSource) swapInt2(in, n);
    float factor = static_cast<float>(saneScale(t)) / static_cast<float>(saneScale(s));
    for (long i = 0; i < n; ++i) {
        float v = applyRounding(static_cast<float>(loadUI2(in, i)) * factor, flags);
        storeI2(out, i, static_cast<int>(clipRange(v, -32768.0f, 32767.0f, under, over)));
    }
    if (swap & kSwapDestination) swapInt2(out, n);
    *src = in + 2 * n;
    *dst = out + 2 * n;
    return 0;
}

int ui2tor(void** dst, void** src, long count, int, int s, int, int, int, int swap, float*, float*) {
    long n = usableCount(count);
    unsigned char* in = static_cast<unsigned char*>(*src);
    unsigned char* out = static_cast<unsigned char*>(*dst);
    if (swap & kSwapSource) swapInt2(in, n);
    int si = saneScale(s);
    for (long i = 0; i < n; ++i) storeR(out, i, static_cast<float>(loadUI2(in, i) / si));
    if (swap & kSwapDestination) swapReal(out, n);
    *src = in + 2 * n;
    *dst = out + 4 * n;
    return 0;
}

int ui2toub(void** dst, void** src, long count, int, int s, int dst_bits, int, int flags, int swap, float*,
            float* over) {
    UbWriter out(*dst, dst_bits);
    long n = out.packed() ? wholeGroups(count, out.perByte()) : usableCount(count);
    unsigned char* in = static_cast<unsigned char*>(*src);
    if (swap & kSwapSource) swapInt2(in, n);
    float fs = static_cast<float>(saneScale(s));
    float max = out.packed() ? out.max() : 255.0f;
    for (long i = 0; i < n; ++i) {
        // Never negative (rounding takes 0 to -0.5, which truncates to 0):
        // only the upper bound needs a check.
        float v = applyRounding(static_cast<float>(loadUI2(in, i)) / fs, flags);
        if (v > max) {
            *over += 1.0f;
            v = max;
        }
        putClipped(out, v);
    }
    *src = in + 2 * n;
    *dst = out.position();
    return 0;
}

int ui2toui2(void** dst, void** src, long count, int t, int s, int, int, int flags, int swap, float* under,
             float* over) {
    long n = usableCount(count);
    unsigned char* in = static_cast<unsigned char*>(*src);
    unsigned char* out = static_cast<unsigned char*>(*dst);
    if (swap & kSwapSource) swapInt2(in, n);
    int ti = saneScale(t);
    int si = saneScale(s);
    if (ti == si) {
        std::memmove(out, in, static_cast<size_t>(2 * n));
    } else {
        float factor = static_cast<float>(ti) / static_cast<float>(si);
        for (long i = 0; i < n; ++i) {
            float v = applyRounding(static_cast<float>(loadUI2(in, i)) * factor, flags);
            storeUI2(out, i, static_cast<int>(clipRange(v, 0.0f, 65535.0f, under, over)));
        }
    }
    if (swap & kSwapDestination) swapInt2(out, n);
    *src = in + 2 * n;
    *dst = out + 2 * n;
    return 0;
}

IMG_CONVERT_FN const cnvrt[IMG_NB_TYPES_CONV * IMG_NB_TYPES_CONV] = {
    btob,   btoi2,   btor,   btoub,   btoui2,    // from IMG_DATA_BYTE
    i2tob,  i2toi2,  i2tor,  i2toub,  i2toui2,   // from IMG_DATA_INT_2
    rtob,   rtoi2,   rtor,   rtoub,   rtoui2,    // from IMG_DATA_REAL
    ubtob,  ubtoi2,  ubtor,  ubtoub,  ubtoui2,   // from IMG_DATA_UBYTE
    ui2tob, ui2toi2, ui2tor, ui2toub, ui2toui2,  // from IMG_DATA_UINT_2
};
