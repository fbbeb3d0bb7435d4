#pragma once
// The JSON writer of rkscan's report: one member or element to a line, two spaces to a level.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text.h"

namespace rkscan {

class JsonWriter {
 public:
  std::string text;

  void Open(char bracket) {
    text += bracket;
    first_.push_back(true);
  }
  void Close(char bracket) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) NewLine();
    text += bracket;
  }
  void Key(const char* key) {
    Separate();
    text += '"';
    text += key;
    text += "\": ";
  }
  void Element() { Separate(); }
  void String(std::u16string_view value) { AppendJsonString(text, value); }
  void Utf8String(const std::string& value) { AppendJsonString(text, FromUtf8(value)); }
  void Number(int64_t value) { text += std::to_string(value); }
  void Bool(bool value) { text += value ? "true" : "false"; }

  // A member: its key and its value.
  void StringField(const char* key, std::u16string_view value) {
    Key(key);
    String(value);
  }
  void Utf8Field(const char* key, const std::string& value) {
    Key(key);
    Utf8String(value);
  }
  void NumberField(const char* key, int64_t value) {
    Key(key);
    Number(value);
  }
  void BoolField(const char* key, bool value) {
    Key(key);
    Bool(value);
  }

  // A member whose value is an object, its members written by `members()`.
  template <typename Members>
  void ObjectField(const char* key, Members members) {
    Key(key);
    Object(members);
  }
  template <typename Members>
  void Object(Members members) {
    Open('{');
    members();
    Close('}');
  }
  // A member whose value is an array of `items`, each written by `write(item)`.
  template <typename Items, typename Write>
  void ArrayField(const char* key, const Items& items, Write write) {
    Key(key);
    Open('[');
    for (const auto& item : items) {
      Element();
      write(item);
    }
    Close(']');
  }

 private:
  std::vector<bool> first_;
  void NewLine() {
    text += '\n';
    text.append(2 * first_.size(), ' ');
  }
  void Separate() {
    if (!first_.back()) text += ',';
    first_.back() = false;
    NewLine();
  }
};

}  // namespace rkscan
