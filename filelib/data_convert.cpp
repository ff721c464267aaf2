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

// The n samples of `size` bytes at p swapped in place; single bytes stay.
void swapSamples(void* p, long n, size_t size) {
    if (size == 2)
        swapInt2(p, n);
    else if (size == 4)
        swapReal(p, n);
}

// A buffer of plain samples of type T, taken and given as V (int for the
// integer types, float for the real type), one after the other. Access goes
// through memcpy: caller buffers need not be aligned.
template <typename T, typename V>
class Plain {
  public:
    explicit Plain(void* p) : p_(static_cast<unsigned char*>(p)), i_(0) {}
    int perByte() const { return 1; }
    V next() {
        T v;
        std::memcpy(&v, p_ + sizeof(T) * i_++, sizeof(T));
        return v;
    }
    void put(V value) {
        T v = static_cast<T>(value);
        std::memcpy(p_ + sizeof(T) * i_++, &v, sizeof(T));
    }
    // The first n samples, whatever has been taken or given so far.
    void swap(long n) { swapSamples(p_, n, sizeof(T)); }
    void* position() const { return p_ + sizeof(T) * i_; }

  private:
    unsigned char* p_;
    long i_;
};

typedef Plain<signed char, int> B;
typedef Plain<int16_t, int> I2;
typedef Plain<float, float> R;
typedef Plain<uint16_t, int> UI2;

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
    void swap(long) {}
    void* position() const { return const_cast<unsigned char*>(p_); }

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
    void swap(long) {}
    void* position() const { return p_; }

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

// The loop of every member: the whole groups of count samples (see
// wholeGroups; a packed side sets the group), the source swapped in place
// first and the destination after as `swap` asks (types of one byte have
// nothing to swap), each sample given `sample` of the one taken, and both
// pointers left past the data.
template <class In, class Out, class Sample>
int convertSamples(void** dst, void** src, In& in, Out& out, long count, int swap, Sample sample) {
    const long n = wholeGroups(count, in.perByte() > out.perByte() ? in.perByte() : out.perByte());
    if (swap & kSwapSource) in.swap(n);
    for (long i = 0; i < n; ++i) out.put(sample(in.next()));
    if (swap & kSwapDestination) out.swap(n);
    *src = in.position();
    *dst = out.position();
    return 0;
}

// Same type on both sides and nothing to scale: the bytes move as they are,
// swapped as for convertSamples.
int moveSamples(void** dst, void** src, long count, size_t size, int swap) {
    const long n = count < 0 ? 0 : count;
    unsigned char* in = static_cast<unsigned char*>(*src);
    unsigned char* out = static_cast<unsigned char*>(*dst);
    if (swap & kSwapSource) swapSamples(in, n, size);
    std::memmove(out, in, size * n);
    if (swap & kSwapDestination) swapSamples(out, n, size);
    *src = in + size * n;
    *dst = out + size * n;
    return 0;
}

// The destination ranges, applied to values already in single precision and
// truncated toward zero.
int toB(float v, float* under, float* over) {
    return static_cast<int>(clipRange(v, -128.0f, 127.0f, under, over));
}
int toI2(float v, float* under, float* over) {
    return static_cast<int>(clipRange(v, -32768.0f, 32767.0f, under, over));
}
int toUI2(float v, float* under, float* over) {
    return static_cast<int>(clipRange(v, 0.0f, 65535.0f, under, over));
}
// An unsigned sample of v, already clipped into the writer's range.
unsigned ubOf(float v) {
    return static_cast<unsigned>(static_cast<int>(v));
}
// IMG_DATA_UBYTE destinations: 8-bit range 0..255, or 0..max when packed.
unsigned toUb(const UbWriter& out, float v, float* under, float* over) {
    if (out.packed()) return ubOf(clipPacked(v, out.max(), under, over));
    return ubOf(clipRange(v, 0.0f, 255.0f, under, over));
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
    return moveSamples(dst, src, count, 1, 0);
}

int btoi2(void** dst, void** src, long count, int t, int, int, int, int, int swap, float* under,
          float* over) {
    B in(*src);
    I2 out(*dst);
    const float ft = static_cast<float>(saneScale(t));
    return convertSamples(dst, src, in, out, count, swap,
                          [&](int x) { return toI2(static_cast<float>(x) * ft, under, over); });
}

int btor(void** dst, void** src, long count, int, int, int, int, int, int swap, float*, float*) {
    B in(*src);
    R out(*dst);
    return convertSamples(dst, src, in, out, count, swap, [](int x) { return static_cast<float>(x); });
}

int btoub(void** dst, void** src, long count, int, int, int dst_bits, int, int flags, int, float* under,
          float* over) {
    B in(*src);
    UbWriter out(*dst, dst_bits);
    const bool shift = shiftWanted(flags);
    return convertSamples(dst, src, in, out, count, 0, [&](int x) {
        if (out.packed()) {
            float v = static_cast<float>(x);
            if (shift) v += 128.0f;
            return ubOf(clipPacked(v, out.max(), under, over));
        }
        // The signed range maps onto 0..255 exactly: nothing to clip.
        if (shift) return static_cast<unsigned>(x + 128) & 0xFFu;
        if (x < 0) {
            *under += 1.0f;
            return 0u;
        }
        return static_cast<unsigned>(x);
    });
}

int btoui2(void** dst, void** src, long count, int t, int, int, int, int flags, int swap, float* under,
           float* over) {
    B in(*src);
    UI2 out(*dst);
    const float ft = static_cast<float>(saneScale(t));
    const bool shift = shiftWanted(flags);
    return convertSamples(dst, src, in, out, count, swap, [&](int x) {
        if (shift) x += 128;
        return toUI2(static_cast<float>(x) * ft, under, over);
    });
}

// ---------------------------------------------------------------- from i2

int i2tob(void** dst, void** src, long count, int, int s, int, int, int flags, int swap, float* under,
          float* over) {
    I2 in(*src);
    B out(*dst);
    const float fs = static_cast<float>(saneScale(s));
    return convertSamples(dst, src, in, out, count, swap, [&](int x) {
        return toB(applyRounding(static_cast<float>(x) / fs, flags), under, over);
    });
}

int i2toi2(void** dst, void** src, long count, int t, int s, int, int, int flags, int swap, float* under,
           float* over) {
    const int ti = saneScale(t);
    const int si = saneScale(s);
    if (ti == si) return moveSamples(dst, src, count, 2, swap);
    I2 in(*src);
    I2 out(*dst);
    const float factor = static_cast<float>(ti) / static_cast<float>(si);
    return convertSamples(dst, src, in, out, count, swap, [&](int x) {
        return toI2(applyRounding(static_cast<float>(x) * factor, flags), under, over);
    });
}

int i2tor(void** dst, void** src, long count, int, int s, int, int, int, int swap, float*, float*) {
    I2 in(*src);
    R out(*dst);
    const int si = saneScale(s);
    // The integer quotient: with a scale above 1 the fraction is lost.
    return convertSamples(dst, src, in, out, count, swap, [&](int x) { return static_cast<float>(x / si); });
}

int i2toub(void** dst, void** src, long count, int, int s, int dst_bits, int, int flags, int swap,
           float* under, float* over) {
    I2 in(*src);
    UbWriter out(*dst, dst_bits);
    const float fs = static_cast<float>(saneScale(s));
    const bool shift = shiftWanted(flags);
    return convertSamples(dst, src, in, out, count, swap, [&](int x) {
        float v = static_cast<float>(x) / fs;
        if (shift) v += 128.0f;
        return toUb(out, applyRounding(v, flags), under, over);
    });
}

int i2toui2(void** dst, void** src, long count, int t, int s, int, int, int flags, int swap, float* under,
            float* over) {
    I2 in(*src);
    UI2 out(*dst);
    const float factor = static_cast<float>(saneScale(t)) / static_cast<float>(saneScale(s));
    return convertSamples(dst, src, in, out, count, swap, [&](int x) {
        return toUI2(applyRounding(static_cast<float>(x) * factor, flags), under, over);
    });
}

// ---------------------------------------------------------------- from r

int rtob(void** dst, void** src, long count, int, int, int, int, int flags, int swap, float* under,
         float* over) {
    R in(*src);
    B out(*dst);
    return convertSamples(dst, src, in, out, count, swap,
                          [&](float x) { return toB(applyRounding(x, flags), under, over); });
}

int rtoi2(void** dst, void** src, long count, int t, int, int, int, int flags, int swap, float* under,
          float* over) {
    R in(*src);
    I2 out(*dst);
    const float ft = static_cast<float>(saneScale(t));
    return convertSamples(dst, src, in, out, count, swap,
                          [&](float x) { return toI2(applyRounding(x * ft, flags), under, over); });
}

int rtor(void** dst, void** src, long count, int, int, int, int, int, int swap, float*, float*) {
    return moveSamples(dst, src, count, 4, swap);
}

int rtoub(void** dst, void** src, long count, int, int, int dst_bits, int, int flags, int swap, float* under,
          float* over) {
    R in(*src);
    UbWriter out(*dst, dst_bits);
    return convertSamples(dst, src, in, out, count, swap,
                          [&](float x) { return toUb(out, applyRounding(x, flags), under, over); });
}

int rtoui2(void** dst, void** src, long count, int t, int, int, int, int flags, int swap, float* under,
           float* over) {
    R in(*src);
    UI2 out(*dst);
    const float ft = static_cast<float>(saneScale(t));
    return convertSamples(dst, src, in, out, count, swap,
                          [&](float x) { return toUI2(applyRounding(x * ft, flags), under, over); });
}

// ---------------------------------------------------------------- from ub

int ubtob(void** dst, void** src, long count, int, int, int, int src_bits, int flags, int, float*,
          float* over) {
    UbReader in(*src, src_bits);
    B out(*dst);
    const bool shift = shiftWanted(flags);
    return convertSamples(dst, src, in, out, count, 0, [&](unsigned x) {
        if (in.packed()) return static_cast<int>(x);  // at most 15: always fits
        if (shift) return static_cast<int>(x) - 128;
        if (x > 127) {
            *over += 1.0f;
            return 127;
        }
        return static_cast<int>(x);
    });
}

int ubtoi2(void** dst, void** src, long count, int t, int, int, int src_bits, int flags, int swap,
           float* under, float* over) {
    UbReader in(*src, src_bits);
    I2 out(*dst);
    const float ft = static_cast<float>(saneScale(t));
    const bool shift = shiftWanted(flags);
    return convertSamples(dst, src, in, out, count, swap, [&](unsigned u) {
        int x = static_cast<int>(u);
        if (shift) x -= 128;
        return toI2(static_cast<float>(x) * ft, under, over);
    });
}

int ubtor(void** dst, void** src, long count, int, int, int, int src_bits, int, int swap, float*, float*) {
    UbReader in(*src, src_bits);
    R out(*dst);
    return convertSamples(dst, src, in, out, count, swap, [](unsigned x) { return static_cast<float>(x); });
}

int ubtoub(void** dst, void** src, long count, int, int, int dst_bits, int src_bits, int, int, float*,
           float* over) {
    UbReader in(*src, src_bits);
    UbWriter out(*dst, dst_bits);
    if (saneBits(src_bits) == saneBits(dst_bits)) {
        // Same layout on both sides: the bytes are copied, count / p of them.
        return moveSamples(dst, src, wholeGroups(count, in.perByte()) / in.perByte(), 1, 0);
    }
    const unsigned max = static_cast<unsigned>(out.max());
    return convertSamples(dst, src, in, out, count, 0, [&](unsigned x) {
        if (x > max) {
            *over += 1.0f;
            x = max;
        }
        return x;
    });
}

int ubtoui2(void** dst, void** src, long count, int t, int, int, int src_bits, int, int swap, float* under,
            float* over) {
    UbReader in(*src, src_bits);
    UI2 out(*dst);
    const float ft = static_cast<float>(saneScale(t));
    return convertSamples(dst, src, in, out, count, swap,
                          [&](unsigned x) { return toUI2(static_cast<float>(x) * ft, under, over); });
}

// ---------------------------------------------------------------- from ui2

int ui2tob(void** dst, void** src, long count, int, int s, int, int, int flags, int swap, float* under,
           float* over) {
    UI2 in(*src);
    B out(*dst);
    const float fs = static_cast<float>(saneScale(s));
    const bool shift = shiftWanted(flags);
    return convertSamples(dst, src, in, out, count, swap, [&](int x) {
        float v = static_cast<float>(x) / fs;
        if (shift) v -= 128.0f;
        return toB(applyRounding(v, flags), under, over);
    });
}

int ui2toi2(void** dst, void** src, long count, int t, int s, int, int, int flags, int swap, float* under,
            float* over) {
    UI2 in(*src);
    I2 out(*dst);
    const float factor = static_cast<float>(saneScale(t)) / static_cast<float>(saneScale(s));
    return convertSamples(dst, src, in, out, count, swap, [&](int x) {
        return toI2(applyRounding(static_cast<float>(x) * factor, flags), under, over);
    });
}

int ui2tor(void** dst, void** src, long count, int, int s, int, int, int, int swap, float*, float*) {
    UI2 in(*src);
    R out(*dst);
    const int si = saneScale(s);
    return convertSamples(dst, src, in, out, count, swap, [&](int x) { return static_cast<float>(x / si); });
}

int ui2toub(void** dst, void** src, long count, int, int s, int dst_bits, int, int flags, int swap, float*,
            float* over) {
    UI2 in(*src);
    UbWriter out(*dst, dst_bits);
    const float fs = static_cast<float>(saneScale(s));
    const float max = out.packed() ? out.max() : 255.0f;
    return convertSamples(dst, src, in, out, count, swap, [&](int x) {
        // Never negative (rounding takes 0 to -0.5, which truncates to 0):
        // only the upper bound needs a check.
        float v = applyRounding(static_cast<float>(x) / fs, flags);
        if (v > max) {
            *over += 1.0f;
            v = max;
        }
        return ubOf(v);
    });
}

int ui2toui2(void** dst, void** src, long count, int t, int s, int, int, int flags, int swap, float* under,
             float* over) {
    const int ti = saneScale(t);
    const int si = saneScale(s);
    if (ti == si) return moveSamples(dst, src, count, 2, swap);
    UI2 in(*src);
    UI2 out(*dst);
    const float factor = static_cast<float>(ti) / static_cast<float>(si);
    return convertSamples(dst, src, in, out, count, swap, [&](int x) {
        return toUI2(applyRounding(static_cast<float>(x) * factor, flags), under, over);
    });
}

IMG_CONVERT_FN const cnvrt[IMG_NB_TYPES_CONV * IMG_NB_TYPES_CONV] = {
    btob,   btoi2,   btor,   btoub,   btoui2,    // from IMG_DATA_BYTE
    i2tob,  i2toi2,  i2tor,  i2toub,  i2toui2,   // from IMG_DATA_INT_2
    rtob,   rtoi2,   rtor,   rtoub,   rtoui2,    // from IMG_DATA_REAL
    ubtob,  ubtoi2,  ubtor,  ubtoub,  ubtoui2,   // from IMG_DATA_UBYTE
    ui2tob, ui2toi2, ui2tor, ui2toub, ui2toui2,  // from IMG_DATA_UINT_2
};
