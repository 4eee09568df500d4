// A small SVG writer: the few elements the tool's pictures use, with every
// attribute value and text escaped, collected in a string.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace mavrek::tool {

using svg_attributes = std::vector<std::pair<std::string, std::string>>;

// Appends each element to one string as it is called, so call order is document order, and SVG
// paints later shapes over earlier ones. The constructor writes the opening tag and finish()
// returns a copy with the closing tag added, leaving the string itself open.
class svg_writer {
public:
    svg_writer(double width, double height) {
        out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
               number(width) + "\" height=\"" + number(height) + "\" viewBox=\"0 0 " + number(width) + " " +
               number(height) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    }

    // A rectangle; `title`, when not empty, is its tooltip.
    void rect(double x, double y, double w, double h, const std::string &fill, const svg_attributes &extra = {},
              const std::string &title = "") {
        out_ += "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(w) + "\" height=\"" +
                number(h) + "\" fill=\"" + escape(fill) + "\"";
        // Only the value is escaped; the key goes out as given, so it must be a valid XML
        // attribute name and not repeat one written above.
        for (const auto &[k, v] : extra) out_ += " " + k + "=\"" + escape(v) + "\"";
        if (title.empty()) {
            out_ += "/>\n";
        } else {
            // SVG takes a tooltip from a title child element, so the rect needs a separate closing
            // tag here.
            out_ += "><title>" + escape(title) + "</title></rect>\n";
        }
    }

    void text(double x, double y, const std::string &s, const svg_attributes &extra = {}) {
        out_ += "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\"";
        for (const auto &[k, v] : extra) out_ += " " + k + "=\"" + escape(v) + "\"";
        out_ += ">" + escape(s) + "</text>\n";
    }

    void line(double x1, double y1, double x2, double y2, const std::string &stroke) {
        out_ += "<line x1=\"" + number(x1) + "\" y1=\"" + number(y1) + "\" x2=\"" + number(x2) + "\" y2=\"" +
                number(y2) + "\" stroke=\"" + escape(stroke) + "\"/>\n";
    }

    // The document, closed.
    std::string finish() { return out_ + "</svg>\n"; }

    static std::string escape(const std::string &s) {
        std::string r;
        r.reserve(s.size());
        for (char c : s) {
            switch (c) {
            case '&': r += "&amp;"; break;
            case '<': r += "&lt;"; break;
            case '>': r += "&gt;"; break;
            case '"': r += "&quot;"; break;
            case '\'': r += "&apos;"; break;
            default:
                // Control characters are not allowed in XML 1.0 text.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
                    r += '?';
                } else {
                    r += c;
                }
            }
        }
        return r;
    }

    // Coordinates with two decimals at most, without trailing zeros.
    static std::string number(double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", v);
        std::string s = buf;
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
        // A tiny negative such as -0.001 prints as "-0.00" and is stripped to "-0".
        return s == "-0" ? "0" : s;
    }

private:
    std::string out_;
};

}  // namespace mavrek::tool
