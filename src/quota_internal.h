// The quota unit's own small pieces that its tests use too: owners of the
// platform's records and lists, the volume record's inline texts, the
// saturating truncations and the choice of a size's unit. Header only, so
// that tests which link none of the module (the services tests) can use the
// same owners.
#pragma once

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/services.h"

namespace quota_internal {

// Holds one platform record or list and hands it back with its own free
// operation when it goes out of scope, also when the slot is still null: the
// platform accepts null, and releasing on every path is what keeps early
// returns and passing exceptions from leaking.
template <class T, void (*Free)(T*)>
class PlatformOwner {
  public:
    PlatformOwner() = default;
    explicit PlatformOwner(T* record) : record_(record) {}
    ~PlatformOwner() { Free(record_); }
    PlatformOwner(const PlatformOwner&) = delete;
    PlatformOwner& operator=(const PlatformOwner&) = delete;

    T* get() const { return record_; }
    T* operator->() const { return record_; }
    explicit operator bool() const { return record_ != nullptr; }
    friend bool operator==(std::nullptr_t, const PlatformOwner& owner) { return !owner; }
    friend bool operator!=(std::nullptr_t, const PlatformOwner& owner) { return !!owner; }
    // The out-slot for a platform call that fills or replaces the record.
    T** slot() { return &record_; }
    // Releases now, where the order of releases matters, and holds next.
    void reset(T* next = nullptr) {
        Free(record_);
        record_ = next;
    }
    // Gives the record up without releasing it.
    T* release() {
        T* record = record_;
        record_ = nullptr;
        return record;
    }

  private:
    T* record_ = nullptr;
};

using UserRecord = PlatformOwner<ZIRKUSER, ZIRKUserFree>;
using GroupRecord = PlatformOwner<ZIRKGROUP, ZIRKGroupFree>;
using ShareRecord = PlatformOwner<ZIRKSHARE, ZIRKShareFree>;
using VolumeList = PlatformOwner<ZIRKVOLInfo, ZIRKMountVolInfoFree>;
using StringList = PlatformOwner<TALIXSZLIST, TALIXSzListFree>;

// The volume record's texts are inline fields; one that fills its field has
// no terminator.
inline std::string inlineText(const char* field, size_t size) {
    const void* end = memchr(field, '\0', size);
    return std::string(field,
                       end ? static_cast<size_t>(static_cast<const char*>(end) - field) : size);
}

// Rounds toward zero and saturates at the ends of int, so that an absurd
// size still prints as a number. NaN has no sensible value and prints as 0.
inline int truncateToInt(float amount) {
    if (std::isnan(amount)) {
        return 0;
    }
    if (amount >= 2147483648.0f) {
        return INT_MAX;
    }
    if (amount <= -2147483648.0f) {
        return INT_MIN;
    }
    return static_cast<int>(amount);
}

// A bound the platform reports as negative or NaN admits no volume quota.
inline unsigned long long truncateToUnsigned64(float amount) {
    if (!(amount > 0.0f)) {
        return 0;
    }
    if (amount >= 18446744073709551616.0f) {
        return ULLONG_MAX;
    }
    return static_cast<unsigned long long>(amount);
}

inline bool isWhole(float amount) {
    return static_cast<double>(amount) ==
           static_cast<double>(static_cast<float>(truncateToInt(amount)));
}

struct QuotaSize {
    int value;
    const char* unit;
};

// A size in the largest unit in which it is whole. Both platform conversions
// are asked for every time, so that a size reads the same whichever unit
// wins.
inline QuotaSize chooseQuotaSize(float sizeMB) {
    const float gb = ZIRKUnitTrans(ZIRK_UNIT_MB_TO_GB, sizeMB);
    const float tb = ZIRKUnitTrans(ZIRK_UNIT_MB_TO_TB, sizeMB);
    if (static_cast<double>(tb) != 0.0 && isWhole(tb)) {
        return {truncateToInt(tb), "TB"};
    }
    if (static_cast<double>(gb) != 0.0 && isWhole(gb)) {
        return {truncateToInt(gb), "GB"};
    }
    return {truncateToInt(sizeMB), "MB"};
}

}  // namespace quota_internal
