// Run-time library: counted strings, bounded formatting and copying, memory
// comparison, and the stand-in's own text helpers.
#include "internal.h"

#include <cstdio>
#include <string>

namespace standin::detail
{
std::string Sprintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char buf[1024];
    int n = vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < (int)sizeof buf)
        return std::string(buf, n < 0 ? 0 : n);
    std::string s(n + 1, '\0');
    va_start(args, format);
    vsnprintf(s.data(), s.size(), format, args);
    va_end(args);
    s.resize(n);
    return s;
}

std::string Narrow(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s)
    {
        if (c < 0x80)
            out += (char)c;
        else if (c < 0x800)
        {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        }
        else
        {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string Widen(const std::string &s)
{
    std::u16string out;
    for (size_t i = 0; i < s.size();)
    {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x80)
        {
            out += (char16_t)c;
            i += 1;
        }
        else if ((c & 0xE0) == 0xC0 && i + 1 < s.size())
        {
            out += (char16_t)(((c & 0x1F) << 6) | (s[i + 1] & 0x3F));
            i += 2;
        }
        else if ((c & 0xF0) == 0xE0 && i + 2 < s.size())
        {
            out += (char16_t)(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
            i += 3;
        }
        else
        {
            out += (char16_t)c;
            i += 1;
        }
    }
    return out;
}

std::u16string Upcase(const std::u16string &s)
{
    std::u16string out = s;
    for (auto &c : out)
        c = RtlUpcaseUnicodeChar(c);
    return out;
}

std::u16string FromUnicodeString(PCUNICODE_STRING s)
{
    if (!s || !s->Buffer)
        return std::u16string();
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::string Site(const char *file, int line)
{
    if (!file)
        return "?";
    const char *base = file;
    for (const char *p = file; *p; ++p)
        if (*p == '/')
            base = p + 1;
    // Keep the folder above the file for context.
    const char *start = base;
    if (base != file)
    {
        const char *q = base - 1;
        while (q > file && q[-1] != '/')
            --q;
        start = q;
    }
    return std::string(start) + ":" + std::to_string(line);
}
} // namespace standin::detail

using namespace standin::detail;

// ---------------------------------------------------------------------------
// Counted strings
// ---------------------------------------------------------------------------
namespace
{
size_t WLen(PCWSTR s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}
} // namespace

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source)
{
    if (source)
    {
        size_t n = WLen(source) * sizeof(WCHAR);
        if (n > 0xFFFC)
            n = 0xFFFC;
        destination->Length = (USHORT)n;
        destination->MaximumLength = (USHORT)(n + sizeof(WCHAR));
    }
    else
        destination->Length = destination->MaximumLength = 0;
    destination->Buffer = const_cast<PWSTR>(source);
}

void RtlInitAnsiString(PANSI_STRING destination, PCSTR source)
{
    if (source)
    {
        size_t n = strlen(source);
        if (n > 0xFFFE)
            n = 0xFFFE;
        destination->Length = (USHORT)n;
        destination->MaximumLength = (USHORT)(n + 1);
    }
    else
        destination->Length = destination->MaximumLength = 0;
    destination->Buffer = const_cast<PCHAR>(source);
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source)
{
    if (!source || !source->Buffer)
    {
        destination->Length = 0;
        return;
    }
    USHORT n = source->Length < destination->MaximumLength ? source->Length : destination->MaximumLength;
    memmove(destination->Buffer, source->Buffer, n);
    destination->Length = n;
    if (n + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[n / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source)
{
    if (!source)
        return STATUS_SUCCESS;
    size_t n = WLen(source) * sizeof(WCHAR);
    if (destination->Length + n > destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    memmove((char *)destination->Buffer + destination->Length, source, n);
    destination->Length = (USHORT)(destination->Length + n);
    if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source)
{
    if (!source || source->Length == 0)
        return STATUS_SUCCESS;
    if (destination->Length + source->Length > destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    memmove((char *)destination->Buffer + destination->Length, source->Buffer, source->Length);
    destination->Length = (USHORT)(destination->Length + source->Length);
    if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR c)
{
    if (c >= u'a' && c <= u'z')
        return (WCHAR)(c - 32);
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return (WCHAR)(c - 32);
    return c;
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive)
{
    size_t na = a->Length / 2, nb = b->Length / 2, n = na < nb ? na : nb;
    for (size_t i = 0; i < n; ++i)
    {
        WCHAR x = a->Buffer[i], y = b->Buffer[i];
        if (caseInsensitive)
        {
            x = RtlUpcaseUnicodeChar(x);
            y = RtlUpcaseUnicodeChar(y);
        }
        if (x != y)
            return (LONG)x - (LONG)y;
    }
    return (LONG)na - (LONG)nb;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive)
{
    return a->Length == b->Length && RtlCompareUnicodeString(a, b, caseInsensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING s, BOOLEAN caseInsensitive)
{
    if (prefix->Length > s->Length)
        return FALSE;
    UNICODE_STRING head = *s;
    head.Length = prefix->Length;
    return RtlCompareUnicodeString(prefix, &head, caseInsensitive) == 0;
}

namespace
{
PWSTR AllocWide(size_t bytes)
{
    return static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, 'grtS'));
}
} // namespace

NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source, BOOLEAN allocate)
{
    if (allocate)
    {
        destination->Buffer = AllocWide(source->Length + sizeof(WCHAR));
        if (!destination->Buffer)
            return STATUS_NO_MEMORY;
        destination->MaximumLength = (USHORT)(source->Length + sizeof(WCHAR));
    }
    else if (destination->MaximumLength < source->Length)
        return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < source->Length / 2u; ++i)
        destination->Buffer[i] = RtlUpcaseUnicodeChar(source->Buffer[i]);
    destination->Length = source->Length;
    if (allocate)
        destination->Buffer[source->Length / 2] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source, BOOLEAN allocate)
{
    size_t n = source->Length / sizeof(WCHAR);
    if (allocate)
    {
        destination->Buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, n + 1, 'grtS'));
        if (!destination->Buffer)
            return STATUS_NO_MEMORY;
        destination->MaximumLength = (USHORT)(n + 1);
    }
    else if (destination->MaximumLength < n + 1)
    {
        if (destination->MaximumLength == 0)
            return STATUS_BUFFER_OVERFLOW;
        n = destination->MaximumLength - 1;
    }
    for (size_t i = 0; i < n; ++i)
    {
        WCHAR c = source->Buffer[i];
        destination->Buffer[i] = c < 0x100 ? (CHAR)c : '?';
    }
    destination->Buffer[n] = 0;
    destination->Length = (USHORT)n;
    return n == source->Length / sizeof(WCHAR) ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source, BOOLEAN allocate)
{
    size_t n = source->Length;
    if (allocate)
    {
        destination->Buffer = AllocWide((n + 1) * sizeof(WCHAR));
        if (!destination->Buffer)
            return STATUS_NO_MEMORY;
        destination->MaximumLength = (USHORT)((n + 1) * sizeof(WCHAR));
    }
    else if (destination->MaximumLength < n * sizeof(WCHAR))
        return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < n; ++i)
        destination->Buffer[i] = (WCHAR)(UCHAR)source->Buffer[i];
    destination->Length = (USHORT)(n * sizeof(WCHAR));
    if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[n] = 0;
    return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(PUNICODE_STRING s)
{
    if (s->Buffer)
        ExFreePool(s->Buffer);
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

void RtlFreeAnsiString(PANSI_STRING s)
{
    if (s->Buffer)
        ExFreePool(s->Buffer);
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING s)
{
    if (base == 0)
        base = 10;
    if (base != 2 && base != 8 && base != 10 && base != 16)
        return STATUS_INVALID_PARAMETER;
    WCHAR digits[34];
    int n = 0;
    do
    {
        ULONG d = value % base;
        digits[n++] = (WCHAR)(d < 10 ? u'0' + d : u'A' + d - 10);
        value /= base;
    } while (value);
    if ((size_t)n * 2 > s->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    for (int i = 0; i < n; ++i)
        s->Buffer[i] = digits[n - 1 - i];
    s->Length = (USHORT)(n * 2);
    if ((size_t)n * 2 + 2 <= s->MaximumLength)
        s->Buffer[n] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlStringFromGUID(REFGUID guid, PUNICODE_STRING s)
{
    WCHAR buf[39];
    RtlStringCchPrintfW(buf, 39, u"{%08lX-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                        guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                        guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    s->Buffer = AllocWide(sizeof buf);
    if (!s->Buffer)
        return STATUS_NO_MEMORY;
    memcpy(s->Buffer, buf, sizeof buf);
    s->Length = 38 * sizeof(WCHAR);
    s->MaximumLength = sizeof buf;
    return STATUS_SUCCESS;
}

SIZE_T RtlCompareMemory(const void *a, const void *b, SIZE_T length)
{
    const UCHAR *x = static_cast<const UCHAR *>(a), *y = static_cast<const UCHAR *>(b);
    SIZE_T i = 0;
    while (i < length && x[i] == y[i])
        ++i;
    return i;
}

// ---------------------------------------------------------------------------
// Bounded formatting
// ---------------------------------------------------------------------------
namespace
{
template <typename C> struct Out
{
    C *dest;
    size_t cap; // characters, terminator included
    size_t n = 0;
    bool truncated = false;
    void Put(C c)
    {
        if (n + 1 < cap)
            dest[n++] = c;
        else
            truncated = true;
    }
};

template <typename C> void PutNarrow(Out<C> &o, const char *s, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        o.Put((C)(unsigned char)s[i]);
}

template <typename C> size_t Len(const C *s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

template <typename C> void PutPadded(Out<C> &o, const std::u16string &text, int width, bool left)
{
    int pad = width > (int)text.size() ? width - (int)text.size() : 0;
    if (!left)
        for (int i = 0; i < pad; ++i)
            o.Put((C)' ');
    for (char16_t c : text)
        o.Put((C)c);
    if (left)
        for (int i = 0; i < pad; ++i)
            o.Put((C)' ');
}

// One formatter for both widths. `wide` tells what %s means: a string of the
// format's own width.
template <typename C> bool Format(C *dest, size_t cap, const C *fmt, va_list ap)
{
    Out<C> o{dest, cap};
    for (const C *p = fmt; *p; ++p)
    {
        if (*p != '%')
        {
            o.Put(*p);
            continue;
        }
        ++p;
        if (*p == '%')
        {
            o.Put('%');
            continue;
        }
        bool left = false, zero = false, plus = false, space = false, alt = false;
        for (;; ++p)
        {
            if (*p == '-')
                left = true;
            else if (*p == '0')
                zero = true;
            else if (*p == '+')
                plus = true;
            else if (*p == ' ')
                space = true;
            else if (*p == '#')
                alt = true;
            else
                break;
        }
        int width = 0, prec = -1;
        if (*p == '*')
        {
            width = va_arg(ap, int);
            if (width < 0)
            {
                left = true;
                width = -width;
            }
            ++p;
        }
        else
            while (*p >= '0' && *p <= '9')
                width = width * 10 + (*p++ - '0');
        if (*p == '.')
        {
            ++p;
            prec = 0;
            if (*p == '*')
            {
                prec = va_arg(ap, int);
                ++p;
            }
            else
                while (*p >= '0' && *p <= '9')
                    prec = prec * 10 + (*p++ - '0');
        }
        int size = 0; // 0 int, 1 long (32-bit on the platform), 2 64-bit, -1 short, -2 char, 3 size_t
        bool wideArg = sizeof(C) == 2, narrowArg = sizeof(C) == 1;
        bool forceWide = false, forceNarrow = false;
        for (;;)
        {
            if (*p == 'l')
            {
                if (p[1] == 'l')
                {
                    size = 2;
                    p += 2;
                }
                else
                {
                    size = 1;
                    forceWide = true;
                    ++p;
                }
            }
            else if (*p == 'h')
            {
                if (p[1] == 'h')
                {
                    size = -2;
                    p += 2;
                }
                else
                {
                    size = -1;
                    forceNarrow = true;
                    ++p;
                }
            }
            else if (*p == 'I' && p[1] == '6' && p[2] == '4')
            {
                size = 2;
                p += 3;
            }
            else if (*p == 'I' && p[1] == '3' && p[2] == '2')
            {
                size = 0;
                p += 3;
            }
            else if (*p == 'z' || *p == 'I')
            {
                size = 3;
                ++p;
            }
            else if (*p == 'w')
            {
                forceWide = true;
                ++p;
            }
            else
                break;
        }
        C conv = *p;
        if (conv == 0)
            break;
        std::u16string text;
        switch (conv)
        {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            bool isSigned = conv == 'd' || conv == 'i';
            unsigned long long v;
            bool neg = false;
            if (size == 2 || size == 3)
            {
                long long s = va_arg(ap, long long);
                v = (unsigned long long)s;
                if (isSigned && s < 0)
                {
                    neg = true;
                    v = 0ULL - v;
                }
            }
            else
            {
                int s = va_arg(ap, int);
                if (size == -1)
                    s = isSigned ? (int)(short)s : (int)(unsigned short)s;
                else if (size == -2)
                    s = isSigned ? (int)(signed char)s : (int)(unsigned char)s;
                v = isSigned ? (unsigned long long)(long long)s : (unsigned long long)(unsigned)s;
                if (isSigned && s < 0)
                {
                    neg = true;
                    v = 0ULL - v;
                }
            }
            unsigned base = (conv == 'x' || conv == 'X') ? 16 : conv == 'o' ? 8 : 10;
            const char *digits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
            std::string ds;
            do
            {
                ds.insert(ds.begin(), digits[v % base]);
                v /= base;
            } while (v);
            if (prec >= 0)
                while ((int)ds.size() < prec)
                    ds.insert(ds.begin(), '0');
            std::string sign = neg ? "-" : plus && isSigned ? "+" : space && isSigned ? " " : "";
            if (alt && base == 16)
                sign += conv == 'X' ? "0X" : "0x";
            if (zero && !left && prec < 0)
                while ((int)(sign.size() + ds.size()) < width)
                    ds.insert(ds.begin(), '0');
            text = Widen(sign + ds);
            break;
        }
        case 'p': {
            void *v = va_arg(ap, void *);
            char buf[32];
            snprintf(buf, sizeof buf, "%016llX", (unsigned long long)(uintptr_t)v);
            text = Widen(buf);
            break;
        }
        case 'c':
        case 'C': {
            int c = va_arg(ap, int);
            text = std::u16string(1, (char16_t)(conv == 'c' && sizeof(C) == 1 ? (unsigned char)c : c));
            break;
        }
        case 's':
        case 'S':
        case 'Z': {
            bool wideStr;
            if (conv == 'Z')
            {
                // %wZ: a UNICODE_STRING; %Z: an ANSI_STRING.
                if (forceWide)
                {
                    auto *us = va_arg(ap, PCUNICODE_STRING);
                    text = us ? FromUnicodeString(us) : u"(null)";
                }
                else
                {
                    auto *as = va_arg(ap, PCANSI_STRING);
                    text = as && as->Buffer ? Widen(std::string(as->Buffer, as->Length)) : u"(null)";
                }
            }
            else
            {
                wideStr = conv == 's' ? wideArg : narrowArg;
                if (forceWide)
                    wideStr = true;
                if (forceNarrow)
                    wideStr = false;
                if (wideStr)
                {
                    auto *s = va_arg(ap, const char16_t *);
                    if (!s)
                        text = u"(null)";
                    else
                    {
                        size_t n = 0;
                        while (s[n] && (prec < 0 || (int)n < prec))
                            ++n;
                        text.assign(s, n);
                    }
                }
                else
                {
                    auto *s = va_arg(ap, const char *);
                    if (!s)
                        text = u"(null)";
                    else
                    {
                        size_t n = 0;
                        while (s[n] && (prec < 0 || (int)n < prec))
                            ++n;
                        for (size_t i = 0; i < n; ++i)
                            text += (char16_t)(unsigned char)s[i];
                    }
                }
            }
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G': {
            double v = va_arg(ap, double);
            char spec[16], buf[128];
            snprintf(spec, sizeof spec, "%%.%d%c", prec < 0 ? 6 : prec, (char)conv);
            snprintf(buf, sizeof buf, spec, v);
            text = Widen(buf);
            break;
        }
        default:
            o.Put('%');
            o.Put(conv);
            continue;
        }
        PutPadded(o, text, width, left);
    }
    if (o.cap)
        o.dest[o.n] = 0;
    return !o.truncated;
}

template <typename C> NTSTATUS Copy(C *dest, size_t cap, const C *src, size_t maxSrc)
{
    if (cap == 0 || cap > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    size_t i = 0;
    for (; i < maxSrc && src[i]; ++i)
    {
        if (i + 1 >= cap)
        {
            dest[i] = 0;
            return STATUS_BUFFER_OVERFLOW;
        }
        dest[i] = src[i];
    }
    dest[i] = 0;
    return STATUS_SUCCESS;
}

template <typename C> NTSTATUS Cat(C *dest, size_t cap, const C *src)
{
    if (cap == 0 || cap > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    size_t n = 0;
    while (n < cap && dest[n])
        ++n;
    if (n == cap)
        return STATUS_INVALID_PARAMETER;
    return Copy(dest + n, cap - n, src, (size_t)-1);
}

template <typename C> NTSTATUS Length(const C *s, size_t cchMax, size_t *length)
{
    if (!s || cchMax == 0 || cchMax > NTSTRSAFE_MAX_CCH)
    {
        if (length)
            *length = 0;
        return STATUS_INVALID_PARAMETER;
    }
    size_t n = 0;
    while (n < cchMax && s[n])
        ++n;
    if (n == cchMax)
    {
        if (length)
            *length = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (length)
        *length = n;
    return STATUS_SUCCESS;
}
} // namespace

NTSTATUS RtlStringCchVPrintfW(PWSTR dest, size_t cchDest, PCWSTR format, va_list args)
{
    if (cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    va_list copy;
    va_copy(copy, args);
    bool ok = Format<char16_t>(dest, cchDest, format, copy);
    va_end(copy);
    return ok ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS RtlStringCchPrintfW(PWSTR dest, size_t cchDest, PCWSTR format, ...)
{
    va_list args;
    va_start(args, format);
    NTSTATUS s = RtlStringCchVPrintfW(dest, cchDest, format, args);
    va_end(args);
    return s;
}

NTSTATUS RtlStringCbPrintfW(PWSTR dest, size_t cbDest, PCWSTR format, ...)
{
    va_list args;
    va_start(args, format);
    NTSTATUS s = RtlStringCchVPrintfW(dest, cbDest / sizeof(WCHAR), format, args);
    va_end(args);
    return s;
}

NTSTATUS RtlStringCchVPrintfA(PSTR dest, size_t cchDest, PCSTR format, va_list args)
{
    if (cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    va_list copy;
    va_copy(copy, args);
    bool ok = Format<char>(dest, cchDest, format, copy);
    va_end(copy);
    return ok ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS RtlStringCchPrintfA(PSTR dest, size_t cchDest, PCSTR format, ...)
{
    va_list args;
    va_start(args, format);
    NTSTATUS s = RtlStringCchVPrintfA(dest, cchDest, format, args);
    va_end(args);
    return s;
}

NTSTATUS RtlStringCbPrintfA(PSTR dest, size_t cbDest, PCSTR format, ...)
{
    va_list args;
    va_start(args, format);
    NTSTATUS s = RtlStringCchVPrintfA(dest, cbDest, format, args);
    va_end(args);
    return s;
}

NTSTATUS RtlStringCchCopyW(PWSTR dest, size_t cchDest, PCWSTR src)
{
    return Copy(dest, cchDest, src, (size_t)-1);
}
NTSTATUS RtlStringCbCopyW(PWSTR dest, size_t cbDest, PCWSTR src)
{
    return Copy(dest, cbDest / sizeof(WCHAR), src, (size_t)-1);
}
NTSTATUS RtlStringCchCopyNW(PWSTR dest, size_t cchDest, PCWSTR src, size_t cchToCopy)
{
    return Copy(dest, cchDest, src, cchToCopy);
}
NTSTATUS RtlStringCchCatW(PWSTR dest, size_t cchDest, PCWSTR src)
{
    return Cat(dest, cchDest, src);
}
NTSTATUS RtlStringCbCatW(PWSTR dest, size_t cbDest, PCWSTR src)
{
    return Cat(dest, cbDest / sizeof(WCHAR), src);
}
NTSTATUS RtlStringCchLengthW(PCWSTR s, size_t cchMax, size_t *length)
{
    return Length(s, cchMax, length);
}
NTSTATUS RtlStringCbLengthW(PCWSTR s, size_t cbMax, size_t *length)
{
    NTSTATUS st = Length(s, cbMax / sizeof(WCHAR), length);
    if (NT_SUCCESS(st) && length)
        *length *= sizeof(WCHAR);
    return st;
}
NTSTATUS RtlStringCchCopyA(PSTR dest, size_t cchDest, PCSTR src)
{
    return Copy(dest, cchDest, src, (size_t)-1);
}
NTSTATUS RtlStringCbCopyA(PSTR dest, size_t cbDest, PCSTR src)
{
    return Copy(dest, cbDest, src, (size_t)-1);
}
NTSTATUS RtlStringCchCatA(PSTR dest, size_t cchDest, PCSTR src)
{
    return Cat(dest, cchDest, src);
}
NTSTATUS RtlStringCchLengthA(PCSTR s, size_t cchMax, size_t *length)
{
    return Length(s, cchMax, length);
}
