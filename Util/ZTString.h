#pragma once
// ZTString: the one text type of the system. An owned 8-bit byte buffer with
// its length; no encoding is assumed. A default-constructed text is a "null
// text": it reads as empty everywhere, but equals nothing (not even another
// null text). Every copy is deep; nothing is shared.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

class ByteArray;

// Code page numbers as the callers pass them to changeCharset / getUTF16.
// CP_ACP is the ANSI code page of the installation (setting [codepage] ansi).
inline constexpr int CP_ACP = 0;
inline constexpr int CP_UTF8 = 65001;

class ZTString {
public:
    ZTString();
    ZTString(const char* s);
    ZTString(char* s);
    ZTString(std::nullptr_t);
    ZTString(bool b);
    // Convenience for settings and library texts; built up to the first zero byte.
    ZTString(const std::string& s);
    ZTString(const ZTString& other);
    ZTString(ZTString&& other) noexcept;
    // A number given where a text is meant is almost always a mistake
    // (it would silently become "true"/"false"): refuse it at compile time.
    template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>>
    ZTString(T) = delete;
    virtual ~ZTString();

    ZTString& operator=(char* s);
    ZTString& operator=(const char* s);
    ZTString& operator=(const ZTString& other);
    ZTString& operator=(ZTString&& other) noexcept;

    int length() const { return m_length; }
    // The buffer itself; a null pointer for a null text.
    const char* c_str() const { return m_data; }
    char* getString() const { return m_data; }
    // The buffer, or "" for a null text: safe to hand to "%s".
    const char* cstr() const { return m_data ? m_data : ""; }
    bool isNull() const { return m_data == nullptr; }
    std::string str() const { return m_data ? std::string(m_data, static_cast<size_t>(m_length)) : std::string(); }

    // Fresh buffer of n bytes plus terminator; old content discarded.
    void AllocToSize(int n);
    void setLength(int n);

    bool equals(const ZTString& other) const;
    bool operator==(const ZTString& other) const { return equals(other); }
    bool operator!=(const ZTString& other) const { return !equals(other); }
    // Pointer identity: "s == nullptr" is true exactly for a null text.
    bool operator==(char* p) const { return m_data == p; }
    bool operator!=(char* p) const { return m_data != p; }

    // Byte at i as 0..255; 0 outside the text.
    int charAt(int i) const;
    bool startWith(const ZTString& prefix) const;
    bool startWith(const ZTString& prefix, int index) const;
    int indexOf(const ZTString& str) const;
    int indexOf(const ZTString& str, int from) const;
    bool contains(const ZTString& str) const;

    // Throws StringIndexOutOfBoundsException (see substring rules in the .cpp).
    ZTString substring(int begin, int end) const;
    ZTString substring(int begin) const;
    ZTString operator+(const ZTString& other) const;

    // printf-style formatting; the result may be any length. Outside text must
    // always be an argument ("%s"), never the format itself.
    static ZTString format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static ZTString vformat(const char* fmt, va_list ap);
    // The same with a ZTString format. Only plain values may follow: a ZTString
    // or std::string argument must be passed as .cstr() / .c_str(). A ZTString
    // given alone is a text, not a format: the result is a copy of it.
    template <typename F, typename... A>
        requires std::is_same_v<std::remove_cvref_t<F>, ZTString>
    static ZTString format(F&& fmt, A... args) {
        static_assert((std::is_trivially_copyable_v<A> && ...),
                      "pass texts to ZTString::format as C strings (.cstr())");
        if constexpr (sizeof...(A) == 0) return ZTString(fmt.cstr());
        else return formatImpl(fmt.cstr(), args...);
    }

    // Upper-cases the own buffer in place (ANSI code page) and returns a copy.
    ZTString toUpperCase();
    // Converts between code pages through UTF-16 (each step limited to 3000 units).
    ZTString changeCharset(int from, int to) const;
    // Writes UTF-16 code units (one per wchar_t) into out; returns the count, 0 on failure.
    int getUTF16(int codePage, wchar_t* out, int size) const;
    // Windows-1250 Polish letters folded to ASCII; other non-printables become '?'.
    ZTString getASCII() const;

    // Throws StringIndexOutOfBoundsException when i is outside the text.
    void setCharAt(int i, char c);
    ZTString& operator+=(const ZTString& other);
    ZTString& append(const char* s);
    // Exchanges the bytes of each pair; throws on an odd length (see .cpp).
    void swap();
    // Reads the text as hex numbers of `step` characters and stores one byte
    // per number into `out` from position `pos` (see Util/HexBytes.h).
    bool getBytes(ByteArray* out, int step, int pos) const;

private:
    static ZTString formatImpl(const char* fmt, ...);
    void assign(const char* s, int n);

    char* m_data;
    int32_t m_length;
};

ZTString operator+(const char* left, const ZTString& right);
