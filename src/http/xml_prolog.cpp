/*
 * Runs a character-level state machine over the start of an XML body and writes to `out` what
 * expat is to see of it, with the document type declaration cut down to its name. scan() settles
 * the encoding from the first bytes, then forms one unit at a time, a byte or a UTF-16 pair, and
 * step() sends it to the reader for the current state. State, held bytes and counters live in the
 * object, so a chunk may end anywhere, even inside a keyword or a pair. Once the state is Passing
 * or Failed nothing more is consumed, and the caller handles the bytes left over.
 */
#include "http/xml_prolog.hpp"

#include <utility>

namespace latchkey::http {

namespace {

bool isBlank(char32_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

// Returns how many bytes of `in` were consumed. This is less than in.size() only when the prolog
// passed or failed within the chunk. The caller then sends the remainder on itself, as `out` holds
// nothing of it.
std::size_t PrologFilter::scan(std::string_view in, std::string& out) {
  std::size_t i = 0;
  while (i < in.size() && state_ != State::Passing && state_ != State::Failed) {
    if (state_ == State::Start) {
      held_.push_back(in[i++]);
      detectEncoding(out);
      continue;
    }
    char unit[2];
    std::size_t size = width_;
    if (width_ == 1) {
      unit[0] = in[i++];
    } else if (partial_) {
      // The first half of this pair came at the end of an earlier chunk. It must be joined before
      // new pairs are read, or every later pair would be off by one byte.
      unit[0] = *partial_;
      unit[1] = in[i++];
      partial_.reset();
    } else if (i + 1 < in.size()) {
      unit[0] = in[i];
      unit[1] = in[i + 1];
      i += 2;
    } else {
      partial_ = in[i++];
      break;
    }
    step(std::string_view(unit, size), out);
  }
  return i;
}

// Picks the width and byte order from the first bytes as expat does: a byte
// order mark, or a zero byte among the first two, means UTF-16; the bytes
// read so far are then scanned as characters.
void PrologFilter::detectEncoding(std::string& out) {
  // One byte cannot settle the encoding. A body that ends here stays in Start and so never reaches
  // Passing.
  if (held_.size() < 2) return;
  const auto b = [this](std::size_t k) { return static_cast<unsigned char>(held_[k]); };
  // EF BB may be the start of a three-byte mark, so the choice waits for the third byte.
  if (b(0) == 0xEF && b(1) == 0xBB && held_.size() < 3) return;
  std::size_t bom = 0;
  if (b(0) == 0xFE && b(1) == 0xFF) {
    width_ = 2, bigEndian_ = true, bom = 2;
  } else if (b(0) == 0xFF && b(1) == 0xFE) {
    width_ = 2, bigEndian_ = false, bom = 2;
  } else if (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
    bom = 3;
  } else if (b(0) == 0) {
    // Without a mark, the zero half of an ASCII character shows the order: "<" is 00 3C in
    // big-endian and 3C 00 in little-endian.
    width_ = 2, bigEndian_ = true;
  } else if (b(1) == 0) {
    width_ = 2, bigEndian_ = false;
  }
  // held_ is emptied before the nested scan because readMisc() reuses it for a "<" found among
  // these same bytes.
  const std::string bytes = std::exchange(held_, {});
  // The mark is passed on too, so that expat settles on the same encoding. It is not scanned,
  // since as a non-blank character it would end the prolog.
  out.append(bytes, 0, bom);
  state_ = State::Misc;
  const std::string_view rest = std::string_view(bytes).substr(bom);
  // What the prolog scan leaves once it passes goes to expat as it is.
  out.append(rest.substr(scan(rest, out)));
}

// Yields one unit, not a whole code point. The bytes of a multi-byte UTF-8 character are all 0x80
// or more, and surrogates lie far above ASCII, so neither can be mistaken for a delimiter.
char32_t PrologFilter::decode(std::string_view unit) const {
  const auto b0 = static_cast<unsigned char>(unit[0]);
  if (width_ == 1) return b0;
  const auto b1 = static_cast<unsigned char>(unit[1]);
  return bigEndian_ ? (char32_t{b0} << 8 | b1) : (char32_t{b1} << 8 | b0);
}

// Appends the character `c` (ASCII) in the document's encoding.
void PrologFilter::emit(char c, std::string& out) const {
  if (width_ == 1) {
    out.push_back(c);
  } else if (bigEndian_) {
    out.push_back('\0');
    out.push_back(c);
  } else {
    out.push_back(c);
    out.push_back('\0');
  }
}

// Matches the next character of keyword_; on the last one goes to `then`.
void PrologFilter::matchKeyword(char32_t c, State then, State otherwise) {
  if (c != static_cast<unsigned char>(keyword_[matched_])) {
    state_ = otherwise;
    return;
  }
  if (++matched_ == keyword_.size()) state_ = then;
}

// `rest` leaves out the letter the caller has already matched, and must not be empty because
// matchKeyword() indexes it before checking its length.
void PrologFilter::startKeyword(std::string_view rest, State state) {
  keyword_ = rest;
  matched_ = 0;
  state_ = state;
}

// Writes the closing ">" itself, since what stood between the name and the end was dropped:
// `<!DOCTYPE r SYSTEM "s" [...]>` comes out as `<!DOCTYPE r>`.
void PrologFilter::endDoctype(std::string& out) {
  emit('>', out);
  seenDoctype_ = true;
  state_ = State::Misc;
}

void PrologFilter::step(std::string_view unit, std::string& out) {
  const char32_t c = decode(unit);
  switch (state_) {
    case State::Misc:
      return readMisc(c, unit, out);
    case State::Open:
    case State::OpenBang:
    case State::Keyword:
      return readMarkupOpening(c, unit, out);
    case State::Comment:
    case State::Pi:
      return readCommentOrPi(c, unit, out);
    case State::DoctypeSpace:
    case State::DoctypeName:
      return readDoctypeName(c, unit, out);
    case State::ExternalWord:
    case State::ExternalKeyword:
    case State::LiteralSpace:
    case State::Literal:
    case State::AfterExternal:
      return readExternalId(c, unit, out);
    case State::Subset:
    case State::SubsetOpen:
    case State::SubsetOpenBang:
    case State::SubsetDash:
    case State::AfterSubset:
      return readSubset(c, out);
    case State::SubsetComment:
    case State::SubsetPi:
    case State::SubsetDecl:
    case State::PeReference:
      return readSubsetItem(c);
    case State::Start:
    case State::Passing:
    case State::Failed:
      return;
  }
}

void PrologFilter::readMisc(char32_t c, std::string_view unit, std::string& out) {
  if (c == '<') {
    held_.assign(unit);
    state_ = State::Open;
  } else {
    out.append(unit);
    // Anything else ends the prolog; expat rejects what is not an element.
    if (!isBlank(c)) state_ = State::Passing;
  }
}

// "<" is held until what follows tells a comment or a document type
// declaration, both of which start "<!", from anything else, passed on.
void PrologFilter::readMarkupOpening(char32_t c, std::string_view unit, std::string& out) {
  held_.append(unit);
  switch (state_) {
    case State::Open:
      if (c == '!') {
        state_ = State::OpenBang;
        return;
      }
      out.append(std::exchange(held_, {}));
      state_ = c == '?' ? State::Pi : State::Passing;
      // The "?" of the opening does not count towards the end, so `<?>` leaves the instruction
      // open.
      dashes_ = 0;
      return;
    case State::OpenBang:
      if (c == '-') {
        startKeyword("-", State::Keyword);
        isDoctype_ = false;
      } else if (c == 'D') {
        startKeyword("OCTYPE", State::Keyword);
        isDoctype_ = true;
      } else {
        out.append(std::exchange(held_, {}));
        state_ = State::Passing;
      }
      return;
    default:  // State::Keyword
      matchKeyword(c, isDoctype_ ? State::DoctypeSpace : State::Comment, State::Passing);
      // Checked before held_ is written out, so a second declaration fails without its opening
      // reaching `out`.
      if (state_ == State::DoctypeSpace && seenDoctype_) {
        state_ = State::Failed;
        return;
      }
      // On a full match or a mismatch alike, the held opening goes out unchanged. After `<!DOCX`
      // the state is Passing and expat judges the text.
      if (state_ != State::Keyword) out.append(std::exchange(held_, {}));
      // The two dashes that open a comment do not count towards its end: `<!-->` is still open.
      dashes_ = 0;
      return;
  }
}

// Passed on to their ends: "-->" for a comment, "?>" for an instruction.
void PrologFilter::readCommentOrPi(char32_t c, std::string_view unit, std::string& out) {
  out.append(unit);
  if (state_ == State::Comment) {
    // Tested before the count is updated, because ">" itself resets it to 0.
    if (c == '>' && dashes_ >= 2) state_ = State::Misc;
    dashes_ = c == '-' ? dashes_ + 1 : 0;
  } else {
    if (c == '>' && dashes_ == 1) state_ = State::Misc;
    dashes_ = c == '?' ? 1 : 0;  // counts a '?' just before
  }
}

void PrologFilter::readDoctypeName(char32_t c, std::string_view unit, std::string& out) {
  if (state_ == State::DoctypeSpace) {
    if (!isBlank(c)) {
      state_ = State::Failed;
      return;
    }
    out.append(unit);
    nameLength_ = 0;
    state_ = State::DoctypeName;
    return;
  }
  // Blanks before the name are kept. The first one after it is dropped and ends the name.
  if (isBlank(c) && nameLength_ == 0) {
    out.append(unit);
  } else if (c == '>' || c == '[' || isBlank(c)) {
    if (nameLength_ == 0) {
      state_ = State::Failed;
    } else if (c == '>') {
      endDoctype(out);
    } else {
      state_ = c == '[' ? State::Subset : State::ExternalWord;
    }
  } else {
    out.append(unit);
    ++nameLength_;
  }
}

// `SYSTEM "system"` or `PUBLIC "public" "system"`, each literal after a
// blank, then the internal subset or the declaration's end.
void PrologFilter::readExternalId(char32_t c, std::string_view unit, std::string& out) {
  switch (state_) {
    case State::ExternalWord:
      if (isBlank(c)) return;
      // This state is entered after the name and again after an external identifier. externalSeen_
      // tells the two apart, so a second identifier fails.
      if (c == 'S' && !externalSeen_) {
        startKeyword("YSTEM", State::ExternalKeyword);
        literals_ = 1;
      } else if (c == 'P' && !externalSeen_) {
        startKeyword("UBLIC", State::ExternalKeyword);
        literals_ = 2;
      } else if (c == '[') {
        state_ = State::Subset;
      } else if (c == '>') {
        endDoctype(out);
      } else {
        state_ = State::Failed;
      }
      return;
    case State::ExternalKeyword:
      matchKeyword(c, State::LiteralSpace, State::Failed);
      // Each literal needs a blank of its own before it, so `SYSTEM"s"` fails.
      blankSeen_ = false;
      return;
    case State::LiteralSpace:
      if (isBlank(c)) {
        blankSeen_ = true;
      } else if ((c == '"' || c == '\'') && blankSeen_) {
        quote_ = c;
        state_ = State::Literal;
      } else {
        state_ = State::Failed;
      }
      return;
    case State::Literal:
      if (c != quote_) return;
      externalSeen_ = true;
      blankSeen_ = false;
      // For PUBLIC the count goes from 2 to 1, which asks for another blank and literal, then to
      // 0. `PUBLIC "p">` therefore fails at the ">".
      state_ = --literals_ > 0 ? State::LiteralSpace : State::AfterExternal;
      return;
    default:  // State::AfterExternal
      if (isBlank(c)) {
        blankSeen_ = true;
      } else if (c == '[' || c == '>') {
        // The same character is read again as ExternalWord, which handles "[" and ">" for
        // declarations with and without an identifier.
        state_ = State::ExternalWord;
        readExternalId(c, unit, out);
      } else {
        state_ = State::Failed;
      }
      return;
  }
}

// Between the subset's declarations: what opens the next one, "]" or, after
// it, the declaration's closing ">".
void PrologFilter::readSubset(char32_t c, std::string& out) {
  switch (state_) {
    case State::Subset:
      if (isBlank(c)) return;
      if (c == ']') {
        state_ = State::AfterSubset;
      } else if (c == '<') {
        state_ = State::SubsetOpen;
      } else if (c == '%') {
        nameLength_ = 0;
        state_ = State::PeReference;
      } else {
        state_ = State::Failed;
      }
      return;
    case State::SubsetOpen:
      dashes_ = 0;
      state_ = c == '?' ? State::SubsetPi : c == '!' ? State::SubsetOpenBang : State::Failed;
      return;
    case State::SubsetOpenBang:
      // quote_ still holds the quote of an earlier external literal. Left set, it would make the
      // declaration start as if inside a literal and run past its own ">".
      quote_ = 0;
      if (c == '-') {
        state_ = State::SubsetDash;
        return;
      }
      state_ = State::SubsetDecl;
      // The character after "<!" already belongs to the declaration, so it is read as its first:
      // it may be a quote or the closing ">".
      readSubsetItem(c);
      return;
    case State::SubsetDash:
      dashes_ = 0;
      state_ = c == '-' ? State::SubsetComment : State::Failed;
      return;
    default:  // State::AfterSubset
      if (isBlank(c)) return;
      if (c == '>') {
        endDoctype(out);
      } else {
        state_ = State::Failed;
      }
      return;
  }
}

// Inside one item of the subset, skipped to its end: a comment, an
// instruction, a declaration (whose quoted literals may hold ">") or a
// parameter entity reference.
void PrologFilter::readSubsetItem(char32_t c) {
  switch (state_) {
    case State::SubsetComment:
      // Comments have a state apart from declarations, so an apostrophe in one does not open a
      // literal.
      if (c == '>' && dashes_ >= 2) state_ = State::Subset;
      dashes_ = c == '-' ? dashes_ + 1 : 0;
      return;
    case State::SubsetPi:
      if (c == '>' && dashes_ == 1) state_ = State::Subset;
      dashes_ = c == '?' ? 1 : 0;
      return;
    case State::SubsetDecl:
      if (quote_ != 0) {
        // Only the quote that opened the literal closes it: in `"it's >"` both the apostrophe and
        // the ">" are skipped.
        if (c == quote_) quote_ = 0;
      } else if (c == '"' || c == '\'') {
        quote_ = c;
      } else if (c == '>') {
        state_ = State::Subset;
      }
      return;
    default:  // State::PeReference
      // A reference needs at least one character between "%" and ";": `%a;` returns to the subset,
      // `%;` fails.
      if (c == ';' && nameLength_ > 0) {
        state_ = State::Subset;
      } else if (isBlank(c) || c == ';' || c == '<' || c == '>' || c == '%' || c == ']') {
        state_ = State::Failed;
      } else {
        ++nameLength_;
      }
      return;
  }
}

}  // namespace latchkey::http
