#include "json/JSONValue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "json/JSON.h"
#include "tests/unit/json/AllocationCounter.h"

namespace {

struct KindCase {
    const char* name;
    std::unique_ptr<JSONValue> value;
    JSONType kind;
};

TEST(JSONValue, Constructors_setExactlyTheirKind) {
    std::vector<KindCase> cases;
    cases.push_back({"default", std::make_unique<JSONValue>(), JSONType_Null});
    cases.push_back({"wide text", std::make_unique<JSONValue>(L"x"), JSONType_String});
    cases.push_back(
        {"wide string", std::make_unique<JSONValue>(std::wstring(L"x")), JSONType_String});
    cases.push_back({"bool", std::make_unique<JSONValue>(false), JSONType_Bool});
    cases.push_back({"number", std::make_unique<JSONValue>(0.0), JSONType_Number});
    cases.push_back({"array", std::make_unique<JSONValue>(JSONArray()), JSONType_Array});
    cases.push_back({"object", std::make_unique<JSONValue>(JSONObject()), JSONType_Object});
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        const JSONValue& v = *c.value;
        EXPECT_EQ(v.IsNull(), c.kind == JSONType_Null);
        EXPECT_EQ(v.IsString(), c.kind == JSONType_String);
        EXPECT_EQ(v.IsBool(), c.kind == JSONType_Bool);
        EXPECT_EQ(v.IsNumber(), c.kind == JSONType_Number);
        EXPECT_EQ(v.IsArray(), c.kind == JSONType_Array);
        EXPECT_EQ(v.IsObject(), c.kind == JSONType_Object);
    }
}

TEST(JSONValue, Accessors_returnThePayload) {
    EXPECT_EQ(JSONValue(L"text").AsString(), L"text");
    EXPECT_EQ(JSONValue(std::wstring(L"a\0b", 3)).AsString(), std::wstring(L"a\0b", 3));
    EXPECT_TRUE(JSONValue(true).AsBool());
    EXPECT_EQ(JSONValue(-2.5).AsNumber(), -2.5);
    // 2^53 is held exactly.
    EXPECT_EQ(JSONValue(9007199254740992.0).AsNumber(), 9007199254740992.0);
}

TEST(JSONValue, AccessorsOnAnotherKind_giveEmptyResultsInsteadOfReadingTheWrongPayload) {
    JSONValue number(1.0);
    EXPECT_TRUE(number.AsString().empty());
    EXPECT_FALSE(number.AsBool());
    EXPECT_TRUE(number.AsArray().empty());
    EXPECT_TRUE(number.AsObject().empty());
    EXPECT_EQ(JSONValue(L"1").AsNumber(), 0.0);
}

TEST(JSONValue, DefaultValue_isNullWithoutChildren) {
    JSONValue v;
    EXPECT_TRUE(v.IsNull());
    EXPECT_EQ(v.CountChildren(), 0u);
    EXPECT_TRUE(v.ObjectKeys().empty());
    EXPECT_FALSE(v.HasChild(std::size_t{0}));
    EXPECT_FALSE(v.HasChild(L""));
    EXPECT_EQ(v.Child(std::size_t{0}), nullptr);
    EXPECT_EQ(v.Child(L""), nullptr);
}

TEST(JSONValue, ChildrenOfScalars_areNone) {
    JSONValue s(L"abc");
    EXPECT_EQ(s.CountChildren(), 0u);
    EXPECT_FALSE(s.HasChild(std::size_t{0}));
    EXPECT_EQ(s.Child(std::size_t{0}), nullptr);
    EXPECT_TRUE(s.ObjectKeys().empty());
}

TEST(JSONValue, ArrayOfTwo_hasIndicesZeroAndOneOnly) {
    JSONValue* first = new JSONValue(1.0);
    JSONValue* second = new JSONValue(L"two");
    JSONValue array(JSONArray{first, second});
    EXPECT_EQ(array.CountChildren(), 2u);
    EXPECT_TRUE(array.HasChild(std::size_t{1}));
    EXPECT_FALSE(array.HasChild(std::size_t{2}));
    EXPECT_EQ(array.Child(std::size_t{0}), first);
    EXPECT_EQ(array.Child(std::size_t{1}), second);
    EXPECT_EQ(array.Child(std::size_t{2}), nullptr);
    // An array has no named members.
    EXPECT_FALSE(array.HasChild(L"0"));
    EXPECT_EQ(array.Child(L"0"), nullptr);
    EXPECT_TRUE(array.ObjectKeys().empty());
}

TEST(JSONValue, ObjectMembers_areFoundByTheWholeName) {
    JSONObject store;
    store[L"abc"] = new JSONValue(1.0);
    store[L""] = new JSONValue(L"empty key");
    JSONValue object(store);
    EXPECT_EQ(object.CountChildren(), 2u);
    EXPECT_TRUE(object.HasChild(L"abc"));
    ASSERT_NE(object.Child(L"abc"), nullptr);
    EXPECT_EQ(object.Child(L"abc")->AsNumber(), 1.0);
    EXPECT_TRUE(object.HasChild(L""));
    ASSERT_NE(object.Child(L""), nullptr);
    EXPECT_EQ(object.Child(L"")->AsString(), L"empty key");
    for (const wchar_t* missing : {L"ab", L"abcd", L"ABC", L"b"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(missing)));
        EXPECT_FALSE(object.HasChild(missing));
        EXPECT_EQ(object.Child(missing), nullptr);
    }
    // An object has no indexed elements.
    EXPECT_FALSE(object.HasChild(std::size_t{0}));
    EXPECT_EQ(object.Child(std::size_t{0}), nullptr);
}

TEST(JSONValue, ObjectKeys_comeInCodeUnitOrder) {
    JSONObject store;
    for (const wchar_t* key : {L"b", L"a", L"B", L"ab", L"\u00e9", L""}) {
        store[key] = new JSONValue();
    }
    JSONValue object(store);
    const std::vector<std::wstring> expected = {L"", L"B", L"a", L"ab", L"b", L"\u00e9"};
    EXPECT_EQ(object.ObjectKeys(), expected);
}

// An object holding an array of objects, the shape of a container list.
JSONValue* makeNested() {
    JSONObject inner;
    inner[L"name"] = new JSONValue(L"c1");
    inner[L"count"] = new JSONValue(2.0);
    JSONArray list;
    list.push_back(new JSONValue(inner));
    list.push_back(new JSONValue(JSONObject{{L"flag", new JSONValue(true)}}));
    JSONObject root;
    root[L"list"] = new JSONValue(list);
    root[L"text"] = new JSONValue(L"t");
    return new JSONValue(root);
}

TEST(JSONValue, Copy_isDeepAndOutlivesTheSource) {
    const std::wstring text = std::unique_ptr<JSONValue>(makeNested())->Stringify();
    const std::ptrdiff_t before = liveAllocations();
    JSONValue* source = makeNested();
    const std::ptrdiff_t treeBlocks = liveAllocations() - before;

    JSONValue* copy = new JSONValue(*source);
    // Nothing is shared: the copy holds as many blocks of its own as the source.
    EXPECT_EQ(liveAllocations() - before, 2 * treeBlocks);
    EXPECT_NE(copy->Child(L"list"), source->Child(L"list"));
    delete source;
    EXPECT_EQ(liveAllocations() - before, treeBlocks);

    ASSERT_TRUE(copy->Child(L"list")->Child(std::size_t{0})->IsObject());
    EXPECT_EQ(copy->Child(L"list")->Child(std::size_t{0})->Child(L"name")->AsString(), L"c1");
    EXPECT_EQ(copy->Stringify(), text);
    delete copy;
    EXPECT_EQ(liveAllocations(), before);
}

TEST(JSONValue, CopyOfScalars_keepsKindAndPayload) {
    for (JSONValue* v :
         {new JSONValue(), new JSONValue(L"s"), new JSONValue(true), new JSONValue(-0.0)}) {
        JSONValue copy(*v);
        EXPECT_EQ(copy.Stringify(), v->Stringify());
        delete v;
    }
}

TEST(JSONValue, AdoptingConstructors_freeEachChildExactlyOnce) {
    const std::ptrdiff_t before = liveAllocations();
    {
        JSONArray store;
        store.push_back(new JSONValue(L"first child with a long enough text to be allocated"));
        store.push_back(new JSONValue(1.0));
        JSONValue* array = new JSONValue(store);
        EXPECT_EQ(array->Child(std::size_t{0}), store[0]);
        delete array;
        // The store goes out of scope here without freeing what it points to.
    }
    {
        JSONObject store;
        store[L"a"] = new JSONValue(JSONArray{new JSONValue(), new JSONValue(false)});
        store[L"b"] = new JSONValue(L"x");
        delete new JSONValue(store);
    }
    EXPECT_EQ(liveAllocations(), before);
}

}  // namespace
