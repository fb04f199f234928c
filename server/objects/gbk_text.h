// The Chinese texts the server writes, kept as GBK bytes because that is the
// code page of its logs and console.
#pragma once

namespace gbk {

// "XML解析出现异常" (an exception occurred while parsing XML)
inline constexpr char kXmlParseError[] = "XML\xBD\xE2\xCE\xF6\xB3\xF6\xCF\xD6\xD2\xEC\xB3\xA3";
// "XML解析出现异常, path:"
inline constexpr char kXmlParseErrorPath[] =
    "XML\xBD\xE2\xCE\xF6\xB3\xF6\xCF\xD6\xD2\xEC\xB3\xA3"
    ", path:";
// "XML解析出现异常,"
inline constexpr char kXmlParseErrorComma[] =
    "XML\xBD\xE2\xCE\xF6\xB3\xF6\xCF\xD6\xD2\xEC\xB3\xA3"
    ",";
// "得到文件：" (got file:), printed for each cache file being restored
inline constexpr char kGotFile[] = "\xB5\xC3\xB5\xBD\xCE\xC4\xBC\xFE\xA3\xBA";

}  // namespace gbk
