// Decodes every story of every encoder folder of an HPACK test-case corpus
// ($KEST_HPACK_TEST_CASES, default the copy in test/data) and checks each
// block's headers: names, values and order.
#include <gtest/gtest.h>

#include "src/core/transport/chttp2/hpack_parser.h"
#include "test/core/util/hpack_corpus.h"
#include "test/core/util/hpack_util.h"

namespace {

using kest_test::Headers;

void DecodeStory(const kest_test::HpackStory &story, size_t piece) {
  kest_chttp2_hpack_parser parser;
  kest_chttp2_hpack_parser_init(&parser);
  for (const kest_test::HpackCase &c : story.cases) {
    SCOPED_TRACE(testing::Message()
                 << story.path << " seqno " << c.seqno << " pieces of " << piece);
    if (c.header_table_size) kest_chttp2_hptbl_set_max_bytes(&parser.table, *c.header_table_size);
    Headers got;
    ASSERT_TRUE(kest_test::ParseHeaderBlock(&parser, c.wire, piece, &got));
    EXPECT_EQ(got, c.headers);
  }
  kest_chttp2_hpack_parser_destroy(&parser);
}

TEST(HpackCorpusTest, DecodesEveryStoryOfEveryEncoder) {
  kest_test::ScopedMetadataContext metadata;
  const std::string root = kest_test::HpackCorpusRoot(KEST_TEST_DATA_DIR "/hpack-test-case");
  const std::vector<std::string> folders = kest_test::HpackEncoderFolders(root);
  ASSERT_FALSE(folders.empty()) << "no encoder folders under " << root;
  size_t blocks = 0;
  for (const std::string &folder : folders) {
    const std::vector<std::string> files = kest_test::HpackStoryFiles(folder);
    EXPECT_FALSE(files.empty()) << "no stories in " << folder;
    for (const std::string &file : files) {
      kest_test::HpackStory story;
      std::string error;
      ASSERT_TRUE(kest_test::ReadHpackStory(file, &story, &error)) << error;
      DecodeStory(story, 0);
      // Split at odd places too: the state must carry across pieces.
      DecodeStory(story, 7);
      blocks += story.cases.size();
    }
  }
  EXPECT_GT(blocks, 0u);
  testing::Test::RecordProperty("blocks", static_cast<int>(blocks));
}

}  // namespace
