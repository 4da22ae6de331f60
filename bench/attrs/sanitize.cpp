// attrs_sanitize: the HTML cleaning of a message whose one tag holds 80,000 attributes
// (about 0.7 MB), against Gumbo parsing an ordinary page of the same size (paragraphs,
// links, a table), which is the least any cleaning of that page costs. Prints the two
// medians in seconds, one per line, over RUNS runs (argument 1, default 7).
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mime/sanitize.h"

namespace {

template <typename F>
double median_seconds(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    std::string hostile = "<html><body><p>Look:</p><div";
    for (int i = 0; i < 80000; ++i) hostile += " a" + std::to_string(i) + "=1";
    hostile += ">text</div></body></html>";

    std::string ordinary = "<html><body>";
    for (int i = 0; ordinary.size() < hostile.size(); ++i)
        ordinary += "<p style=\"color: navy\">Line <b>" + std::to_string(i) + "</b> of the <a href=\"http://example.org/" +
                    std::to_string(i) + "\">text</a>.</p><table><tr><td>a</td><td>b</td></tr></table>\n";
    ordinary += "</body></html>";

    std::size_t sink = 0;
    const double cleaning = median_seconds(runs, [&] { sink += veskal::sanitize_html(hostile).size(); });
    const double parsing = median_seconds(runs, [&] {
        GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, ordinary.data(), ordinary.size());
        sink += out->root->v.element.children.length;
        gumbo_destroy_output(&kGumboDefaultOptions, out);
    });
    std::printf("%.6f\n%.6f\n", cleaning, parsing);
    return sink == 0 ? 1 : 0;
}
