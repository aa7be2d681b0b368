#pragma once
// The report as XML or JSON whatever its values hold, and the error items that tell a reader a
// section is not whole.
//
// A service's reply can carry values that a format has no element for. Each has a fixed form
// instead (docs/qvreport.md, "Values in each format"):
//   a date outside years 1 to 9999 (NaN, infinite)   the string of InvalidDateText, both formats
//   null                                             XML: an empty string; JSON: null
//   UUID, URL                                        XML: a string of its text; JSON: the same
//   a character XML cannot carry (a control          XML: U+FFFD in its place, in strings, keys
//   character other than tab, LF, CR; U+FFFE/FFFF)   and URLs; JSON writes every character
// An item of a section's "_items" that can still not be written (a value of a kind no format
// holds, two keys that read alike once their characters are replaced) is replaced by one error
// item naming its place and why; the rest of the report is written as it is.

#include <string>
#include <vector>

#include "platform/plist/PlistFile.h"
#include "platform/values/PlistValue.h"

namespace qv {

enum class DocumentFormat { Xml, Json };

// "invalid date: <seconds> seconds from 2001-01-01T00:00:00Z", the seconds in the shortest
// form that reads back ("nan", "inf", "-inf", "3.2e+14").
std::string InvalidDateText(double secondsSince2001);

// Writes the document of `sections` (an array of section dictionaries) in the format to sink as
// it is made, each value in its form as above; nothing goes to the sink before the whole document
// is known to be writable. Every item replaced by an error item is named, with why, in one line
// appended to `replaced`. kNoForm or kOutOfMemory, with why, only when even that cannot be
// written; kSinkFailed, with the sink's reason, when the sink refused a chunk.
Expected<void, PlistWriteError> WriteReportDocument(const PlistValue& sections,
                                                    DocumentFormat format,
                                                    const PlistTextSink& sink,
                                                    std::vector<std::string>& replaced);

// An error item: a dictionary whose "_name" is "** Error ** " followed by `text`.
PlistValue ErrorItem(const std::string& text);

// Whether an item of the section's "_items" is an error item: a dictionary whose "_name" begins
// with "** Error ** ".
bool HoldsErrorItem(const PlistValue& section);

}  // namespace qv
