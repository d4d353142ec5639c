#pragma once
// The page: plain HTML, CSS and JavaScript served at /, nothing fetched from
// elsewhere.
namespace tembrel {
extern const char* const kPage;
}
