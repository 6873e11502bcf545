#pragma once
// rt_baseObject: a notice with its data (name, kind, text). A workstation's
// own notice (REAL_TIME SEND) is a plain rt_baseObject with the name it gave;
// the named notices (TCP/rt_notices.h) fix the name and add no data.
#include <cstdint>
#include <memory>

#include "TCP/rt_object.h"
#include "Util/ZTString.h"

class rt_baseObject : public rt_object {
public:
    rt_baseObject(ZTString name, int kind, ZTString text);
    // Takes the source's kind, and shares its name and text.
    explicit rt_baseObject(const rt_baseObject* source);
    ~rt_baseObject() override = default;

    rt_object* copy() const override;
    ZTString getName() const override { return texts->name; }
    int getKind() const override { return kind; }
    ZTString getText() const override { return texts->text; }
    int64_t textBytes() const override { return texts->name.length() + texts->text.length(); }

    void setKind(int k) { kind = k; }
    void setName(ZTString n);
    void setText(ZTString t);

protected:
    rt_baseObject();

private:
    // Name and text never change once made: the copies of one broadcast (one
    // per workstation, freed by each workstation's own thread) share them,
    // and a setter gives its notice texts of its own.
    struct Texts {
        ZTString name;
        ZTString text;
    };
    int kind = 0;
    std::shared_ptr<const Texts> texts;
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
