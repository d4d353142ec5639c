/*
 * Checks the text of input fields and words the error messages. The check functions return the
 * message to show, so an empty optional means that the input is good; ParseUnsigned() is the
 * reverse, its empty optional meaning no number.
 */
#include "field_checks.h"

namespace orlenda {

QString NotANumberMessage() { return QString::fromUtf8("正の整数を入力してください。"); }

QString RangeMessage(uint32_t lower, uint32_t upper) {
  return QString::fromUtf8("%1 から %2 までの整数を入力してください。").arg(lower).arg(upper);
}

QString MaxCharsMessage(int limit) { return QString::fromUtf8("%1 文字以内で入力してください。").arg(limit); }

std::optional<uint32_t> ParseUnsigned(const QString& text) {
  qsizetype begin = 0, end = text.size();
  auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  if (begin == end) return std::nullopt;
  uint64_t value = 0;
  for (qsizetype i = begin; i < end; ++i) {
    const char16_t c = text[i].unicode();
    // Signs, inner blanks and full-width digits are refused as well.
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
    // Tested after every digit, so the 64-bit value cannot wrap however long the text is;
    // 4294967296 is refused.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return uint32_t(value);
}

std::optional<QString> CheckUnsigned(const QString& text, uint32_t& value) {
  const std::optional<uint32_t> parsed = ParseUnsigned(text);
  if (!parsed) return NotANumberMessage();
  value = *parsed;
  return std::nullopt;
}

std::optional<QString> CheckUnsigned(const QString& text, uint32_t lower, uint32_t upper, uint32_t& value) {
  const std::optional<uint32_t> parsed = ParseUnsigned(text);
  if (!parsed) return NotANumberMessage();
  // The caller's value is set even if the range check then fails.
  value = *parsed;
  if (value < lower || value > upper) return RangeMessage(lower, upper);
  return std::nullopt;
}

std::optional<QString> CheckMaxChars(const QString& text, int limit) {
  // Counts UTF-16 units; exactly limit units still pass.
  if (text.size() > limit) return MaxCharsMessage(limit);
  return std::nullopt;
}

}  // namespace orlenda
