#pragma once
// The checks the monitor dialog applies when it takes its fields, with the
// framework's Japanese messages.
#include <QString>
#include <cstdint>
#include <optional>

namespace orlenda {

QString NotANumberMessage();                        // "正の整数を入力してください。"
QString RangeMessage(uint32_t lower, uint32_t upper);  // "%1 から %2 までの整数を入力してください。"
QString MaxCharsMessage(int limit);                 // "%1 文字以内で入力してください。"

// An unsigned decimal number with blanks and tabs allowed around it. Nothing
// for an empty field, a sign, any other character, or a number that does not
// fit 32 bits.
std::optional<uint32_t> ParseUnsigned(const QString& text);

// The message of a failing field, or nothing when it passes (value set).
std::optional<QString> CheckUnsigned(const QString& text, uint32_t& value);
std::optional<QString> CheckUnsigned(const QString& text, uint32_t lower, uint32_t upper, uint32_t& value);
std::optional<QString> CheckMaxChars(const QString& text, int limit);

}  // namespace orlenda
