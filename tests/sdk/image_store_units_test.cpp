// SPDX-License-Identifier: MIT
// The image store operations on a connection whose programmer is played by a
// scripted carrier: what no simulated programmer can do, such as a transport
// that throws in the middle of an add.
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "image_maker.h"
#include "link/link_fakes.h"
#include "sdk/connecting.h"
#include "sdk/connection_table.h"
#include "sdk/error_texts.h"
#include "sdk/image_storing.h"

namespace {

using namespace kestrel::sdk;
using kestrel::testing::FakeCarrier;

// A current-generation programmer's connection over `carrier`.
std::int32_t open_over(std::unique_ptr<FakeCarrier> carrier) {
    const std::int32_t handle = getConnectionHandle(k_port_ethernet, "127.0.0.9");
    auto session = std::make_unique<Session>(handle, std::move(carrier));
    session->link.set_kind(kestrel::link::LinkKind::kestrel);
    session->link.set_port_open(true);
    session->model_code = 13;
    session->port_type = k_port_ethernet;
    session->identifier = "127.0.0.9";
    connection_record(handle).session = std::move(session);
    return handle;
}

TEST(ImageAdd, AnExceptionInsideGivesMinus14) {
    kestrel::testing::TempDir dir;
    const std::string file = dir.file("image.img");
    kestrel::image_maker::ImageSpec spec;
    spec.blocks.push_back(kestrel::image_maker::pattern(100, 1));
    ASSERT_TRUE(kestrel::image_maker::write_image_file(file, spec));
    auto carrier = std::make_unique<FakeCarrier>();
    carrier->responder = [](const kestrel::testing::Bytes&) -> std::optional<kestrel::testing::Bytes> {
        throw std::runtime_error("transport broke");
    };
    const std::int32_t handle = open_over(std::move(carrier));

    EXPECT_EQ(add_image(handle, 1, false, file.c_str()), k_add_exception);
    clear_connection_table();
}

}  // namespace
