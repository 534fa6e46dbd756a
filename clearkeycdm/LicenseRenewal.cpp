/*
 * Drives one session's renewal window from times the caller passes in. advance() moves it on at
 * timer ticks, expireIfEnded() at each decrypt, renewed() restarts the window, and timerDelayMs()
 * sizes the next timer.
 */
#include "clearkeycdm/LicenseRenewal.h"

#include <algorithm>
#include <cmath>

LicenseRenewal::LicenseRenewal(uint32_t intervalSeconds, cdm::Time appliedAt)
    : interval_(intervalSeconds), appliedAt_(appliedAt) {}

void LicenseRenewal::renewed(cdm::Time now) {
    appliedAt_ = now;
    messageSent_ = false;
}

LicenseRenewal::Step LicenseRenewal::advance(cdm::Time now) {
    if (expired_) {
        return Step::kNone;
    }
    // Expiry is tested first, so a tick arriving after applied + 2N expires without sending the
    // message.
    if (expireIfEnded(now)) {
        return Step::kExpire;
    }
    if (!messageSent_ && now >= renewalTime()) {
        messageSent_ = true;
        return Step::kSendRenewal;
    }
    return Step::kNone;
}

bool LicenseRenewal::expireIfEnded(cdm::Time now) {
    if (expired_ || now < expiry()) {
        return false;
    }
    expired_ = true;
    return true;
}

std::optional<int64_t> LicenseRenewal::timerDelayMs(cdm::Time now) const {
    if (expired_) {
        return std::nullopt;
    }
    const cdm::Time next = messageSent_ ? expiry() : renewalTime();
    // At least 1 ms, should the clock have stepped back: never a zero delay
    // that a host might run in a tight loop.
    const double ms = std::ceil((next - now) * 1000.0);
    // E.g. applied at 100 s with N = 10 and now 105.2: renewal is 4800 ms off, clamped to 1000.
    return static_cast<int64_t>(std::clamp(ms, 1.0, static_cast<double>(kMaxTimerDelayMs)));
}
