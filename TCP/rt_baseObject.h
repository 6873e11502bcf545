#pragma once
// rt_baseObject: a notice with its data (name, kind, text). A workstation's
// own notice (REAL_TIME SEND) is a plain rt_baseObject with the name it gave;
// the named notices (TCP/rt_notices.h) fix the name and add no data.
#include "TCP/rt_object.h"
#include "Util/ZTString.h"

class rt_baseObject : public rt_object {
public:
    rt_baseObject(ZTString name, int kind, ZTString text);
    // Takes name, kind and text through the source's getters.
    explicit rt_baseObject(const rt_baseObject* source);
    ~rt_baseObject() override = default;

    rt_object* copy() const override;
    ZTString getName() const override { return name; }
    int getKind() const override { return kind; }
    ZTString getText() const override { return text; }
    int64_t textBytes() const override { return name.length() + text.length(); }

    void setKind(int k) { kind = k; }
    void setName(ZTString n) { name = n; }
    void setText(ZTString t) { text = t; }

protected:
    rt_baseObject() = default;

private:
    int kind = 0;
    ZTString text{""};
    ZTString name{""};
};

// A named notice: the name is fixed by the class, kind and text are the
// notice's own. The copy constructor takes name, kind and text from a source
// of the same class (its name is Name); copy() makes one more of the same class.
template <const char* Name>
class rt_named : public rt_baseObject {
public:
    rt_named(int kind, ZTString text) : rt_baseObject(ZTString(Name), kind, text) {}
    explicit rt_named(const rt_named* source) : rt_baseObject(*source) {}
    rt_object* copy() const override { return new rt_named(this); }
};
