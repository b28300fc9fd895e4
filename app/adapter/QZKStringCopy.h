// Bounded copies of a text into a fixed char field.
#pragma once

#include <QString>

// Nothing when dst is NULL, src is empty or size is not positive. Otherwise zeroes
// size bytes of dst and copies the Latin-1 bytes of src, at most size - 1 of them, so
// the result always ends with a NUL.
void QMemcpy(char* dst, QString& src, int size);
// Nothing when a pointer is NULL, src is empty or size is not positive. Otherwise
// zeroes size bytes of dst and copies the bytes of src before its first NUL within the
// first size bytes; without a NUL there, all size bytes are copied and no NUL added.
void QMemcpy(char* dst, char* src, int size);
