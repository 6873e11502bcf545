// The card interface's helpers, a card's defaults, its state word and its
// answer history.
#include "Card/Card.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Card/IsaCard.h"
#include "Card/StateCard.h"
#include "IO/SerialTestUtil.h"

using orva::test::bytesOf;
using orva::test::textOf;

namespace {

// The message is one address byte, then the payload bytes, for both payload types; only the low 8
// bits are kept, so -1 gives 0xFF and 0x1A5 gives 0xA5, and address 0 stays as a NUL byte that the
// length counts.
TEST(Card, CommandIsTheAddressByteThenThePayload) {
    struct Case {
        int address;
        std::string payload;
        std::string message;
    } cases[] = {
        {3, "RNG", "\x03RNG"},
        {3, "", std::string("\x03", 1)},
        {-1, "", "\xFF"},
        {0, "!", std::string("\0!", 2)},
        {0x1A5, "x", "\xA5x"},  // only the low 8 bits of the address
    };
    for (const Case& c : cases) {
        EXPECT_EQ(textOf(Card::getCommand(c.address, bytesOf(c.payload))), c.message) << c.address;
        EXPECT_EQ(textOf(Card::getCommand(c.address, ZTString(c.payload))), c.message) << c.address;
    }
}

// Rings 1 to 9 become a letter counted from 'A', so 1 gives 'B' and 9 gives 'J'; 0, 10 and -1 lie
// outside that range and give "SR1".
TEST(Card, RingSettingCommand) {
    struct Case {
        int ring;
        const char* text;
    } cases[] = {{1, "SRB"}, {4, "SRE"}, {9, "SRJ"}, {0, "SR1"}, {10, "SR1"}, {-1, "SR1"}};
    for (const Case& c : cases) EXPECT_EQ(Card::getSettingRing(c.ring).str(), c.text) << c.ring;
}

// The ring defaults to 1, the beeper to on and the last ident to "----", while every counter and
// timer starts at 0 and the version is an empty string rather than null.
TEST(Card, IsaCardHasItsKindAndTheBaseDefaults) {
    IsaCard card(2, "COM3");
    EXPECT_EQ(card.getKind(), CARD_ISA);
    EXPECT_EQ(card.getAddress(), 2);
    EXPECT_EQ(card.getSerial().str(), "COM3");
    EXPECT_EQ(card.getRing(), 1);
    EXPECT_TRUE(card.isBeeper());
    EXPECT_EQ(card.getVersion().str(), "");
    EXPECT_FALSE(card.getVersion().isNull());
    for (int v : {card.getTime(), card.getCount(), card.getFailure(), card.getFiltr(), card.getTimer(),
                  card.getTries(), card.getTimerFail()})
        EXPECT_EQ(v, 0);
    EXPECT_FALSE(card.isMonitoring());
    EXPECT_FALSE(card.isFailureNoData());
    EXPECT_FALSE(card.isDirtyConfig());
    EXPECT_EQ(card.getLastIdent().str(), "----");
    EXPECT_EQ(card.getStateCard()->getState(), 0);
    EXPECT_EQ(card.getStateCard()->getSignalLevel(), 0);
    // A new history holds no answer, so the last answer's address is -1.
    EXPECT_EQ(card.getLastCommand()->getLast().getAddress(), -1);
    // The test command is the address byte followed by "RNG", built as getCommand builds any
    // message.
    EXPECT_EQ(textOf(card.getTestCommand()), "\x02RNG");
    // The state line is "##" and then the address, state word, signal level, kind and port, each
    // followed by "||".
    EXPECT_EQ(card.getTextState().str(), "##2||0||0||1||COM3||");
}

TEST(Card, DefaultConstructedDeviceCardHasNoPortYet) {
    BaseCard card;
    EXPECT_EQ(card.getAddress(), -1);
    EXPECT_EQ(card.getSerial().str(), "---");
    EXPECT_EQ(card.getKind(), CARD_BASE);
}

TEST(Card, StateLineNamesAddressStateSignalKindAndPort) {
    IsaCard card(3, "COM2");
    EXPECT_EQ(card.getTextState().str(), "##3||0||0||1||COM2||");
    card.getStateCard()->setState(129);
    card.getStateCard()->setSignalLevel(5);
    EXPECT_EQ(card.getTextState().str(), "##3||129||5||1||COM2||");
}

// A mask of several bits changes only when none of them is set (setFlag) or all are set
// (unsetFlag); a change returns true and marks the word dirty, and a refusal does neither.
TEST(StateCard, FlagsChangeOnlyWhenNoneOrAllOfTheBitsAreSet) {
    StateCard s;
    EXPECT_TRUE(s.isDirty()) << "a new word reaches the workstations once";
    s.setDirty(false);

    ASSERT_TRUE(s.setFlag(1));
    EXPECT_TRUE(s.isDirty());
    s.setDirty(false);
    EXPECT_FALSE(s.setFlag(1)) << "already set";
    EXPECT_FALSE(s.isDirty());
    EXPECT_EQ(s.getState(), 1);

    ASSERT_TRUE(s.setState(4));
    s.setDirty(false);
    // With state 4, setFlag(5) is refused because bit 4 is already set, so bit 1 is not set
    // either.
    EXPECT_FALSE(s.setFlag(5)) << "bit 4 of 5 is set";
    EXPECT_EQ(s.getState(), 4);
    EXPECT_FALSE(s.isDirty());

    ASSERT_TRUE(s.setState(1));
    s.setDirty(false);
    EXPECT_FALSE(s.unsetFlag(5)) << "bit 4 of 5 is not set";
    EXPECT_EQ(s.getState(), 1);
    EXPECT_FALSE(s.isDirty());

    // With state 5 both bits are set, so unsetFlag(5) clears them together and leaves 0.
    ASSERT_TRUE(s.setState(5));
    EXPECT_TRUE(s.isSetFlag(5));
    EXPECT_TRUE(s.unsetFlag(5));
    EXPECT_EQ(s.getState(), 0);
    EXPECT_FALSE(s.isSetFlag(1));
}

// Setting the value a field already holds returns false and does not mark the word dirty; only a
// real change does.
TEST(StateCard, SameValueLeavesTheDirtyFlag) {
    StateCard s;
    s.setDirty(false);
    EXPECT_FALSE(s.setState(0));
    EXPECT_FALSE(s.setSignalLevel(0));
    EXPECT_FALSE(s.isDirty());
    EXPECT_TRUE(s.setState(129));
    EXPECT_TRUE(s.isDirty());
    s.setDirty(false);
    EXPECT_TRUE(s.setSignalLevel(3));
    EXPECT_TRUE(s.isDirty());
    EXPECT_EQ(s.getSignalLevel(), 3);
}

// Builds an answer with the given address, command, data and tag.
AnswerCard answer(int address, const std::string& code, const std::string& data, const char* tag = "") {
    AnswerCard a;
    a.setAddress(address);
    a.setCommand(bytesOf(code));
    a.setData(bytesOf(data));
    a.setDecode(tag);
    return a;
}

// equals compares the address, command and data but not the tag, so answers that differ only in
// tag are equal.
TEST(AnswerCard, EqualityIgnoresTheTagAndClearKeepsIt) {
    const AnswerCard a = answer(1, "d0", "0112345678901234", "#EVENT");
    struct Case {
        const char* name;
        AnswerCard other;
        bool equal;
    } cases[] = {
        {"other tag", answer(1, "d0", "0112345678901234", "#ERR"), true},
        {"other address", answer(2, "d0", "0112345678901234", "#EVENT"), false},
        {"other code", answer(1, "d1", "0112345678901234", "#EVENT"), false},
        {"other data", answer(1, "d0", "0112345678901235", "#EVENT"), false},
        {"shorter data", answer(1, "d0", "011234567890123", "#EVENT"), false},
        {"empty answer", AnswerCard(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(a.equals(c.other), c.equal) << c.name;
    EXPECT_TRUE(AnswerCard().equals(AnswerCard()));

    AnswerCard cleared = a;
    // clear resets the address to -1 and empties the command and data but keeps the tag, so the
    // cleared answer equals a new one.
    cleared.clear();
    EXPECT_EQ(cleared.getDecode().str(), "#EVENT");
    EXPECT_EQ(cleared.getAddress(), -1);
    EXPECT_EQ(cleared.getCommand().getLength(), 0);
    EXPECT_EQ(cleared.getData().getLength(), 0);
    EXPECT_TRUE(cleared.equals(AnswerCard()));

    // toString joins the address, command, data and tag with " : ", with a space at the end.
    EXPECT_EQ(AnswerCard().toString().str(), "-1 :  :  :  ");
    EXPECT_EQ(a.toString().str(), "1 : d0 : 0112345678901234 : #EVENT ");
}

// isToConfirm is true once the same actual answer has been seen before, and isToSave is true only
// for an answer that differs from the last saved one.
TEST(LastCommand, ReadTwiceAndRepeatTests) {
    const AnswerCard A = answer(1, "d0", "AAAAAAAAAAAAAAAA");
    const AnswerCard B = answer(1, "d0", "BBBBBBBBBBBBBBBB");
    // One step: the actual answer set (or left), the test, its result, and
    // whether actual is empty afterwards.
    struct Step {
        const char* name;
        // Leaving actual unchanged lets a second test see the same answer again, which is how a
        // repeated read is confirmed.
        const AnswerCard* actual;  // nullptr: leave actual as it is
        bool confirm;              // isToConfirm, else isToSave
        bool result;
        bool actualEmptyAfter;
    };
    // Each run starts with a fresh history; a saved answer that comes again is not saved and
    // leaves actual empty, and on a fresh history an empty actual already counts as confirmed.
    const std::vector<std::vector<Step>> runs = {
        {{"A first read", &A, true, false, false},
         {"A second read", nullptr, true, true, false},
         {"A third read", nullptr, true, true, false}},
        {{"A saved", &A, false, true, false},
         {"A again not saved", &A, false, false, true},
         {"B saved", &B, false, true, false}},
        {{"empty equals empty", nullptr, true, true, true}},
    };
    for (const auto& run : runs) {
        LastCommand h;
        for (const Step& s : run) {
            if (s.actual) h.setActual(*s.actual);
            EXPECT_EQ(s.confirm ? h.isToConfirm() : h.isToSave(), s.result) << s.name;
            EXPECT_EQ(h.getActual().equals(AnswerCard()), s.actualEmptyAfter) << s.name;
        }
    }

    // clear empties the actual and last answers but keeps the last saved one, so the same answer
    // after a clear is still not saved again.
    LastCommand h;
    h.setActual(A);
    ASSERT_TRUE(h.isToSave());
    ASSERT_FALSE(h.isToConfirm());
    h.clear();
    EXPECT_TRUE(h.getActual().equals(AnswerCard()));
    EXPECT_TRUE(h.getLast().equals(AnswerCard()));
    EXPECT_TRUE(h.getLastConfirm().equals(A)) << "clear keeps the last saved answer";
}

}  // namespace
