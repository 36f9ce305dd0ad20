// The marketplace API client against its stand-in on loopback: requests per second one
// after another with the production spacing (bound by it: about 3.3/s), and the
// client's own cost per request with the spacing at zero, beside a bare kept-alive
// HTTP request to the same server.
//
//   marketplace_api_bench [paced_requests] [unpaced_requests]
#include <chrono>
#include <cstdlib>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/discard_log_output.hpp"
#include "bench/figures.hpp"
#include "runtime/http_keep_alive.hpp"
#include "runtime/run_until_done.hpp"
#include "shared/marketplace_api/freelancer_client.hpp"
#include "standins/marketplace_api/marketplace_api_standin.hpp"

namespace {

using namespace ostrelle;
using std::chrono::steady_clock;

// Per-request times in microseconds of count calls of request, one after another.
template <class Request>
std::vector<double> time_each(asio::io_context& loop, int count, Request request) {
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const auto started = steady_clock::now();
        run_until_done(loop, request());
        samples.push_back(bench::micros(steady_clock::now() - started));
    }
    return samples;
}

double mean(const std::vector<double>& samples) {
    double sum = 0;
    for (double sample : samples) sum += sample;
    return samples.empty() ? 0 : sum / static_cast<double>(samples.size());
}

void print_costs(const char* what, const std::vector<double>& samples) {
    fmt::print("{:<44} mean {:8.1f} us  p50 {:8.1f} us  p99 {:8.1f} us\n", what, mean(samples),
               bench::percentile(samples, 50), bench::percentile(samples, 99));
}

}  // namespace

int main(int argc, char** argv) {
    const int paced = argc > 1 ? std::atoi(argv[1]) : 10;
    const int unpaced = argc > 2 ? std::atoi(argv[2]) : 2000;
    bench::discard_log_output();

    standins::MarketplaceApiStandin api;
    api.start();
    asio::io_context loop;
    const shared::FreelancerAccount account{"bench-token", std::string("42")};

    {
        shared::FreelancerClient client(api.origin(), account);
        run_until_done(loop, client.get_project(1));  // the connection is open from here on
        const auto started = steady_clock::now();
        for (int i = 0; i < paced; ++i) run_until_done(loop, client.get_project(1));
        const double seconds = std::chrono::duration<double>(steady_clock::now() - started).count();
        fmt::print("one after another, production spacing: {} requests in {:.2f} s = {:.2f} requests/s "
                   "(the 0.3 s spacing allows {:.2f}/s)\n",
                   paced, seconds, paced / seconds, 1 / 0.3);
    }

    shared::FreelancerTimings unspaced;
    unspaced.request_spacing = std::chrono::milliseconds(0);
    shared::FreelancerClient client(api.origin(), account, unspaced);
    http::KeepAliveClient bare;
    http::Request request;
    request.url = api.origin() + "/api/projects/0.1/projects/1/";
    request.query = {{"full_description", "true"}, {"attachment_details", "true"}, {"job_details", "true"}};
    request.headers = {{"Freelancer-OAuth-V1", "bench-token"}, {"Content-Type", "application/json"}};

    // Warm both connections up before timing.
    time_each(loop, 50, [&] { return client.get_project(1); });
    time_each(loop, 50, [&] { return bare.send(request); });
    const auto with_client = time_each(loop, unpaced, [&] { return client.get_project(1); });
    const auto bare_http = time_each(loop, unpaced, [&] { return bare.send(request); });
    fmt::print("spacing 0, {} requests each, kept-alive connection:\n", unpaced);
    print_costs("FreelancerClient::get_project", with_client);
    print_costs("bare kept-alive HTTP request", bare_http);
    // Medians: on a busy machine a few stalls of either run would swamp the means.
    fmt::print("{:<44} p50  {:8.1f} us\n", "the client's own cost per request",
               bench::percentile(with_client, 50) - bench::percentile(bare_http, 50));
    client.close();
    bare.close();
    api.stop();
    return 0;
}
