/*
 * Keeps a growable array of element pointers, grown by a fixed step. An optional compare drives
 * ordered insertion, sorting and binary search, and an optional remove callback frees each element
 * as it leaves. Elements are stored by pointer, so compare always receives pointers to slots,
 * whether it is called by the ordered insert, qsort or bsearch. Callers that search must keep
 * every insertion ordered or sort first.
 */
#include <stdlib.h>

#include "fenlock.h"
#include "nerit_util.h"

namespace {
constexpr int32_t kDefaultStep = 16;
}

NeritArr *NeritArrInitialize(int32_t capacity, int32_t elemSize, int32_t step, NeritArrCompare compare,
                             NeritArrRemove remove) {
    NeritArr *arr = static_cast<NeritArr *>(NMALLOC(sizeof(NeritArr)));
    if (arr == nullptr) return nullptr;
    arr->step = step;
    arr->elemSize = elemSize;
    arr->compare = compare;
    arr->remove = remove;
    if (capacity > 0) {
        arr->items = static_cast<void **>(NMALLOC((size_t)capacity * sizeof(void *)));
        if (arr->items == nullptr) {
            NFREE(arr);
            return nullptr;
        }
        arr->capacity = capacity;
    }
    return arr;
}

void *NeritArrGetAt(const NeritArr *arr, int32_t index) {
    if (arr == nullptr || index < 0 || index >= arr->count) return nullptr;
    return arr->items[index];
}

int32_t NeritArrGetCount(const NeritArr *arr) { return arr == nullptr ? 0 : arr->count; }

// Returns 1 when a slot is free, growing first if needed. A return of 0 leaves the old storage
// intact. Capacity rises by step, and a step of zero or less is replaced for good by 16. Example:
// capacity 16 with step 16 gives 32. A result above INT32_MAX is refused.
uint32_t NeritArrGrow(NeritArr *arr) {
    if (arr == nullptr) return 0;
    if (arr->count < arr->capacity) return 1;
    if (arr->step <= 0) arr->step = kDefaultStep;
    int64_t newCapacity = (int64_t)arr->capacity + arr->step;
    if (newCapacity > INT32_MAX) return 0;
    size_t bytes = (size_t)newCapacity * sizeof(void *);
    void **items = static_cast<void **>(NMALLOC(bytes));
    if (items == nullptr) return 0;
    if (arr->count > 0 &&
        memcpy_s(items, bytes, arr->items, (size_t)arr->count * sizeof(void *)) != 0) {
        NFREE(items);
        return 0;
    }
    NFREE(arr->items);
    arr->items = items;
    arr->capacity = (int32_t)newCapacity;
    return 1;
}

// Returns the new element's index, or -1. This differs from NeritArrInsertAt, which returns 1 or
// 0.
int32_t NeritArrAdd(NeritArr *arr, void *element) {
    if (arr == nullptr || !NeritArrGrow(arr)) return -1;
    arr->items[arr->count] = element;
    return arr->count++;
}

int32_t NeritArrInsertAt(NeritArr *arr, int32_t index, void *element) {
    if (arr == nullptr || index < 0 || index > arr->count || !NeritArrGrow(arr)) return 0;
    for (int32_t i = arr->count; i > index; --i) arr->items[i] = arr->items[i - 1];
    arr->items[index] = element;
    arr->count++;
    return 1;
}

// Inserts before the first element that compares greater, so a new element goes after any equal
// ones and equal elements keep their insertion order. Example: items 1, 3, 3, 5 with element 3
// places it at index 3. Growing here and again in NeritArrInsertAt is harmless, because the second
// call finds room.
int32_t NeritArrAddOrderly(NeritArr *arr, void *element) {
    if (arr == nullptr || element == nullptr || arr->compare == nullptr || !NeritArrGrow(arr)) return -1;
    int32_t at = arr->count;
    for (int32_t i = 0; i < arr->count; ++i) {
        if (arr->compare(&element, &arr->items[i]) < 0) {
            at = i;
            break;
        }
    }
    return NeritArrInsertAt(arr, at, element) ? at : -1;
}

int32_t NeritArrCloneAddOrderly(NeritArr *arr, const void *source, size_t len) {
    void *copy = NeritBuffClone(source, len);
    if (copy == nullptr) return -1;
    int32_t index = NeritArrAddOrderly(arr, copy);
    // On failure the clone is cleared and freed here; on success the array owns it.
    if (index < 0) NCLEARFREE(copy, len);
    return index;
}

void NeritArrRemoveAt(NeritArr *arr, int32_t index) {
    if (arr == nullptr || index < 0 || index >= arr->count) return;
    if (arr->remove != nullptr) arr->remove(arr->items[index], arr->elemSize);
    for (int32_t i = index; i + 1 < arr->count; ++i) arr->items[i] = arr->items[i + 1];
    arr->count--;
    // The vacated last slot is cleared, so it keeps no stale pointer.
    arr->items[arr->count] = nullptr;
}

void NeritArrRemoveAll(NeritArr *arr) {
    if (arr == nullptr) return;
    if (arr->remove != nullptr)
        for (int32_t i = 0; i < arr->count; ++i) arr->remove(arr->items[i], arr->elemSize);
    arr->count = 0;
    // The storage is freed too, so the next add grows again from zero capacity.
    arr->capacity = 0;
    NFREE(arr->items);
    arr->items = nullptr;
}

// Returns null so that a caller can write arr = NeritArrFinalize(arr).
NeritArr *NeritArrFinalize(NeritArr *arr) {
    if (arr == nullptr) return nullptr;
    NeritArrRemoveAll(arr);
    NFREE(arr);
    return nullptr;
}

void NeritArrQuickSort(NeritArr *arr) {
    if (arr == nullptr || arr->count < 2 || arr->compare == nullptr) return;
    qsort(arr->items, (size_t)arr->count, sizeof(void *), arr->compare);
}

void *NeritArrBinarySearch(const NeritArr *arr, const void *key) {
    if (arr == nullptr || arr->count == 0 || arr->compare == nullptr || key == nullptr) return nullptr;
    // The key is passed by its address, like the slots, so compare sees the same
    // pointer-to-pointer form. The items must already be sorted by the same compare.
    void *const *hit = static_cast<void *const *>(
        bsearch(&key, arr->items, (size_t)arr->count, sizeof(void *), arr->compare));
    return hit == nullptr ? nullptr : *hit;
}

int32_t NeritArrBinarySearchAt(const NeritArr *arr, const void *key) {
    if (arr == nullptr || arr->count == 0 || arr->compare == nullptr || key == nullptr) return -1;
    void *const *hit = static_cast<void *const *>(
        bsearch(&key, arr->items, (size_t)arr->count, sizeof(void *), arr->compare));
    return hit == nullptr ? -1 : (int32_t)(hit - arr->items);
}

void NeritArrStdRemoveElement(void *element, int32_t size) {
    NCLEARFREE(element, size > 0 ? (size_t)size : 0);
}
