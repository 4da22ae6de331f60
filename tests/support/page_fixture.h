// A page called in-process for a signed-in user "ann" of 127.0.0.1: the
// session key in a scratch directory, a scripted POP3 server on POPPort.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/context.h"
#include "app/session.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/scratch_dir.h"
#include "support/text_util.h"

namespace veskal::test {

// The context of user "ann" (password "pw") of mail host, signed in from
// 127.0.0.1, with the session key in dir; the scripted servers speak plain POP3.
inline void sign_in(RequestContext& ctx, const std::filesystem::path& dir, const std::string& host = "127.0.0.1") {
    ctx.paths.KeyFile = (dir / "VESKAL-session.key").string();
    ctx.env.ScriptURL = "http://h/v.cgi";
    ctx.env.client_addr = "127.0.0.1";
    ctx.session = {host, "ann", "pw"};
    ctx.settings.POPSecurity = "none";
}

template <class Request>
class SignedInPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        sign_in(ctx_, dir_);
        request_.token = session_renew(ctx_);
    }

    // Login and STAT with `count` messages; the caller scripts the rest before start().
    void login(std::size_t count) {
        server_.send("+OK ready\r\n");
        if (asks_capa_) server_.expect("CAPA").send("-ERR unknown command\r\n");
        server_.expect("USER ann").send("+OK\r\n").expect("PASS pw").send("+OK in\r\n");
        server_.expect("STAT").send("+OK " + std::to_string(count) + " 9999\r\n");
    }

    // Ends the script with QUIT and starts the server on POPPort.
    void start() {
        server_.expect("QUIT");
        server_.start();
        ctx_.settings.POPPort = server_.port();
    }

    // What show writes, which must end the request, with the token replaced by
    // "TOKEN", after the server has finished its script.
    std::string page_of(const std::function<void()>& show) {
        Captured captured = capture_output(show);
        EXPECT_TRUE(captured.ended);
        server_.finish();
        EXPECT_TRUE(server_.errors().empty()) << ::testing::PrintToString(server_.errors());
        return replace_all(captured.text, request_.token, "TOKEN");
    }

    // What show writes when a server of its own (not server_) answers the
    // password with reply, with the token replaced by "TOKEN"; it must end the request.
    std::string refused_page(const std::string& reply, const std::function<void()>& show) {
        FakeServer server;
        server.send("+OK\r\n");
        if (asks_capa_) server.expect("CAPA").send("-ERR unknown command\r\n");
        server.expect("USER ann").send("+OK\r\n").expect("PASS pw").send(reply);
        server.start();
        ctx_.settings.POPPort = server.port();
        Captured captured = capture_output(show);
        server.finish();
        EXPECT_TRUE(server.errors().empty());
        EXPECT_TRUE(captured.ended);
        return replace_all(captured.text, request_.token, "TOKEN");
    }

    // Pages that batch their commands ask CAPA first; a server that refuses
    // it is talked to in lockstep, the dialogue these scripts spell out.
    bool asks_capa_ = false;
    ScratchDir scratch_{"veskal-page"};
    std::filesystem::path dir_;
    RequestContext ctx_;
    Request request_;
    FakeServer server_;
};

}  // namespace veskal::test
