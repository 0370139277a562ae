/*
 * UTF-16 into UTF-8, for names handed to GSSAPI and for the trace.
 */
#include "wideutf8.h"

#include <stdint.h>
#include <stdlib.h>

// Converts UTF-16 to UTF-8 in two passes, one to count and bound the units and one to encode them,
// and sets *utf8 only on success, so a false result leaves nothing to free.
static const size_t maximumNameUnits = 32767;

bool ConvertWideToUtf8(const SEC_WCHAR *wide, char **utf8)
{
    size_t units = 0;
    while (wide[units] != 0) {
        if (++units > maximumNameUnits) {
            return false;
        }
    }
    // Three bytes per unit is the worst case: a lone unit needs at most 3, and a surrogate pair
    // needs 4 for its two units.
    char *out = (char *)malloc(units * 3 + 1);
    if (out == nullptr) {
        return false;
    }
    size_t length = 0;
    for (size_t i = 0; i < units; ++i) {
        uint32_t code = wide[i];
        if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low = wide[i + 1]; /* the zero terminator when at the end */
            if (low < 0xDC00 || low > 0xDFFF) {
                free(out);
                return false;
            }
            // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written below as F0
            // 9F 98 80. The extra increment steps over the low half.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            free(out);
            return false;
        }
        if (code < 0x80) {
            out[length++] = (char)code;
        } else if (code < 0x800) {
            out[length++] = (char)(0xC0 | (code >> 6));
            out[length++] = (char)(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out[length++] = (char)(0xE0 | (code >> 12));
            out[length++] = (char)(0x80 | ((code >> 6) & 0x3F));
            out[length++] = (char)(0x80 | (code & 0x3F));
        } else {
            out[length++] = (char)(0xF0 | (code >> 18));
            out[length++] = (char)(0x80 | ((code >> 12) & 0x3F));
            out[length++] = (char)(0x80 | ((code >> 6) & 0x3F));
            out[length++] = (char)(0x80 | (code & 0x3F));
        }
    }
    out[length] = 0;
    *utf8 = out;
    return true;
}
