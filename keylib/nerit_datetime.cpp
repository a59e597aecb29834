/*
 * Validates calendar dates and moves and compares them by whole days, reads the current UTC time,
 * and sets a lifetime from it. Day arithmetic converts a date to a count of days since 1970-01-01,
 * adds to it, and converts back. This way month lengths and leap years are handled in one place.
 */
#include <time.h>

#include "fenlock.h"
#include "nerit_frame.h"
#include "nerit_util.h"

namespace {

bool IsLeap(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint32_t MonthLength(uint32_t year, uint32_t month) {
    switch (month) {
        case 4: case 6: case 9: case 11: return 30;
        case 2: return IsLeap(year) ? 29 : 28;
        default: return 31;
    }
}

/* Days since 1970-01-01 of a proleptic Gregorian date (valid for any year >= 1). */
int64_t DaysFromCivil(int64_t y, uint32_t m, uint32_t d) {
    // Counts years from March, so that February and its leap day end the year. Each 400-year era
    // is 146097 days, and 719468 moves day zero from 0000-03-01 to 1970-01-01. Example: 1970-01-01
    // gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t *y, uint32_t *m, uint32_t *d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = (uint32_t)(doy - (153 * mp + 2) / 5 + 1);
    *m = (uint32_t)(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

}  // namespace

int NeritIsDateTime(const NeritDateTime *dt) {
    if (dt == nullptr || dt->year == 0 || dt->month < 1 || dt->month > 12) return 0;
    if (dt->day < 1 || dt->day > MonthLength(dt->year, dt->month)) return 0;
    // A second of 60 is allowed, for a leap second. The weekday is not checked.
    if (dt->hour > 23 || dt->minute > 59 || dt->second > 60) return 0;
    return 1;
}

int NeritDateTimeCopy(const NeritDateTime *source, NeritDateTime *target) {
    if (source == nullptr || target == nullptr) return 0;
    if (memcpy_s(target, sizeof(*target), source, sizeof(*source)) != 0) return 0;
    return NeritIsDateTime(source);
}

int NeritDateTimeAddDay(const NeritDateTime *source, int32_t days, NeritDateTime *target) {
    if (!NeritIsDateTime(source) || target == nullptr) return 0;
    int64_t y;
    uint32_t m, d;
    CivilFromDays(DaysFromCivil(source->year, source->month, source->day) + days, &y, &m, &d);
    if (y < 1 || y > 0xFFFF) return 0;
    NeritDateTime out = *source; /* the time of day stays */
    out.year = (uint16_t)y;
    out.month = (uint8_t)m;
    out.day = (uint8_t)d;
    // Weekday runs from 1 to 7 and is shifted by days modulo 7, with a negative remainder brought
    // back into range. Example: weekday 7 plus 1 day gives (1 + 7 - 1) % 7 = 0, so weekday 1.
    // Weekday 1 minus 1 day gives -1, then 6, so weekday 7.
    int64_t wd = ((int64_t)days + source->weekday - 1) % 7;
    if (wd < 0) wd += 7;
    out.weekday = (uint8_t)(wd + 1);
    *target = out;
    return 1;
}

// The result is positive when second falls after first; the time of day is ignored.
int NeritDateTimeDiffDay(const NeritDateTime *first, const NeritDateTime *second, int32_t *days) {
    if (!NeritIsDateTime(first) || !NeritIsDateTime(second) || days == nullptr) return 0;
    *days = (int32_t)(DaysFromCivil(second->year, second->month, second->day) -
                      DaysFromCivil(first->year, first->month, first->day));
    return 1;
}

int NeritGetUtcDateTime(NeritDateTime *dt) {
    if (dt == nullptr) return 0;
    time_t now = time(nullptr);
    struct tm parts = {};
    int ok = NeritGmTime(&now, &parts);
    if (!ok) return 0;
    dt->year = (uint16_t)(parts.tm_year + 1900);
    dt->month = (uint8_t)(parts.tm_mon + 1);
    dt->day = (uint8_t)parts.tm_mday;
    dt->hour = (uint8_t)parts.tm_hour;
    dt->minute = (uint8_t)parts.tm_min;
    dt->second = (uint8_t)parts.tm_sec;
    // Sunday, which is 0 in struct tm, becomes 7, so weekdays run from Monday 1 to Sunday 7.
    dt->weekday = (uint8_t)(parts.tm_wday == 0 ? 7 : parts.tm_wday);
    return ok;
}

uint32_t SetLifeTime(uint32_t lifeDays, NeritDateTime *create, NeritDateTime *expire) {
    // Zero is rejected, and so is any value above INT32_MAX, which turns negative in the cast.
    if ((int32_t)lifeDays <= 0) {
        NLOG(2, "lifeDays(%u) too big.", lifeDays);
        return TORV_E_PARAM;
    }
    if (create == nullptr || expire == nullptr) return TORV_E_PARAM;
    NeritDateTime now;
    if (!NeritGetUtcDateTime(&now)) return TORV_E_TIME;
    *create = now;
    // create is already set when this fails. The function returns 1 when the expiry would fall
    // past year 65535.
    return NeritDateTimeAddDay(&now, (int32_t)lifeDays, expire) ? (uint32_t)TORV_OK : 1u;
}
