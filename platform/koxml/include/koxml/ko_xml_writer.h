#pragma once
// Writing XML as text: the one escaping rule of every document the system writes, and a
// writer that appends a document to a text piece by piece, without a tree.
#include <string>
#include <string_view>
#include <vector>

#include <kocore.h>

// Where an escaped text goes. In every place a character XML 1.0 cannot carry (NUL, a
// control other than TAB, LF and CR, U+FFFE, U+FFFF) and every ill-formed UTF-8 sequence
// (each maximal part of one) becomes U+FFFD; it is never written raw.
enum class KoXmlPlace {
  // An attribute value in either kind of quotes: & < > ' " become entities, and TAB, LF
  // and CR character references (a parser would turn them into blanks otherwise).
  Attribute,
  // Element content: & < > become entities, CR a character reference.
  Text,
  // A value that may stand in a single-quoted attribute or in element content, with the
  // fewest references: & ' < become entities, TAB, LF and CR character references; > and
  // the double quote stay as they are, except a > closing "]]", which content cannot carry.
  SingleQuoted,
};

// Appends `text` escaped for `place`. False only when out cannot grow; out is then
// unchanged.
KO_API bool appendXmlEscaped(KobString& out, std::string_view text, KoXmlPlace place) noexcept;

// Appends one document (or a part of one) to a text the caller keeps. Elements are
// written with start, attr, text and end: an element's start tag stays open until its
// first content or its end, so an element without content is written "<name/>", and
// attributes (double-quoted) can be added only while it is open. Formats written as
// fixed fragments use markup and escaped instead. Names and markup are written as
// given: they come from the format, never from outside text.
//
// Once the text cannot grow, or a step would break the document (an attribute outside a
// start tag, an end without a start), every later step is a no-op and ok() is false; the
// text then holds what was written before. Used by one thread at a time.
class KO_API KoXmlWriter {
 public:
  explicit KoXmlWriter(KobString& out) noexcept : out_(&out), startLength_(out.length()), startNull_(out.isNull()) {}
  KoXmlWriter(const KoXmlWriter&) = delete;
  KoXmlWriter& operator=(const KoXmlWriter&) = delete;

  // "<?xml version="1.0" encoding="UTF-8"?>" and a line feed.
  void declaration() noexcept;
  void start(std::string_view name) noexcept;
  // A null value leaves the attribute out, so that it reads back as null.
  void attr(std::string_view name, const KobString& value) noexcept;
  void attr(std::string_view name, int value) noexcept;
  // Element content; nothing for an empty text.
  void text(const KobString& value) noexcept;
  void end() noexcept;
  // start, text and end of an element without child elements.
  void textElement(std::string_view name, const KobString& value) noexcept;

  // Well-formed markup as it stands: a fragment of the format, or XML written by koxml.
  void markup(std::string_view markup) noexcept;
  // A text escaped for its place, inside markup the caller writes.
  void escaped(std::string_view text, KoXmlPlace place) noexcept;

  bool ok() const noexcept { return ok_; }
  // Cuts the text back to what it held when the writer was made: a part written in
  // place, taken back whole when it failed.
  void takeBack() noexcept;
  // The text written to, for helpers that append to it themselves.
  KobString& target() noexcept { return *out_; }

 private:
  void closeStartTag() noexcept;
  bool attributeAllowed() noexcept;
  void add(std::string_view piece) noexcept {
    if (ok_ && !out_->append(piece)) ok_ = false;
  }

  KobString* out_;
  size_t startLength_;
  bool startNull_;
  std::vector<std::string> open_;  // names of the elements not yet ended
  bool startOpen_ = false;
  bool ok_ = true;
};
