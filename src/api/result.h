// result.h: the result-code tables of the families and their texts.
#pragma once

#include <cstdint>

// error_text_copy writes the text of |code| from |table| (|count| entries;
// other codes read "unknown error N") into |buffer|, cut to |size| - 1
// characters and NUL-padded, and returns the text's length in the buffer;
// 0 when |size| is below 1.
// text_copy writes |text| into |buffer|, cut to |size| - 1 characters and
// NUL-padded, and returns its length there; 0 when |size| is below 1.
int32_t text_copy(const char *text, char *buffer, int32_t size);

int32_t error_text_copy(const char *const *table, uint32_t count, int32_t code, char *buffer,
                        int32_t size);
