// The bytes of whole plates, by their SHA-256 sums: the same on every
// processor, system, compiler and standard library the program builds for.
// The sums were made once from the reference definition (level_at) on
// x86-64 with GCC and libstdc++; every build checks its own fast path
// against them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plate_rows.h"
#include "plate_run.h"
#include "raster.h"
#include "sha256.h"
#include "support.h"

namespace vorlane {
namespace {

using testing::make_condition;
using testing::sha256;

// Hashes the whole text in a single add. That makes it the yardstick for the piecewise case below,
// which has to reach the same digest from many small calls.
std::string sum_of(const std::string& text) {
    sha256 sum;
    sum.add(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return sum.hex();
}

// The inputs differ in how they meet the 64-byte block. The third is 56 bytes long: with the one
// padding byte and the 8-byte length it needs 65, so its padding spills into a second block. The
// million bytes check the length count and a long run of blocks.
TEST(Sha256, StandardVectors) {
    const struct {
        std::string text;
        const char* sum;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // The message gives the length and not the text, because one case is a million characters
        // long.
        EXPECT_EQ(sum_of(c.text), c.sum) << c.text.size() << " bytes";
    }
    // The same bytes in pieces that straddle the 64-byte blocks.
    const std::string text(1000, 'x');
    sha256 pieces;
    // The step runs 1, 4, 13, 40, 24, 73 and so on, between 1 and 97, so it is never zero and the
    // loop always advances. The pieces start at 0, 1, 5, 18, 58 and 82; the 24 bytes from 58 are
    // the first to cross a block boundary, at 64. The offset moves by the old step before the next
    // step is computed.
    for (std::size_t at = 0, step = 1; at < text.size(); at += step, step = step * 3 % 97 + 1) {
        // The last step would overrun the text: at offset 909 the step is 96, and only 91 bytes
        // are left.
        const std::size_t count = std::min(step, text.size() - at);
        pieces.add(reinterpret_cast<const unsigned char*>(text.data()) + at, count);
    }
    EXPECT_EQ(pieces.hex(), sum_of(text));
}

// One expected digest with the settings that produce it. The first four fields go to
// make_condition in this order.
struct plate_sum {
    std::int32_t size;
    std::int32_t factor;
    // In quarter mode the work plate is twice the size and the output is its upper right quadrant:
    // size 256 is worked out on a plate of 512 and still gives 256 rows.
    bool quarter;
    bool bw;
    const char* sum;
};

// Sizes on both sides of a power of two (255, 256, 257) stand beside odd and even ones, each with
// some mix of factor and mode. Entries of size 2000 and more are also run through the file by
// FileHoldsTheTableBytes, so each large entry added here costs a full run as well.
const plate_sum plate_sums[] = {
    {10, 1, false, false, "b16487005651a5c9c48c9b373f45b2a2501ca0be6ba59895399d2b363002f368"},
    {10, 1, true, true, "816670cfb3b222a6fce17111386a104735c4091289c01f02aae8e489527c02ba"},
    {11, 2, false, true, "1219af862fb1da1a8ef842fe6d72c587afc59b0dbf7933c3630f962be9544e06"},
    {64, 7, true, false, "6ef0bb9a0d12eb530f44068295a9d86f98ec9c190f44dd4206983592a22f8569"},
    {255, 1, false, false, "2c098094036c229bcfccfc37d04078bf02f2a84b8b0c111c13d3ef4c61e4ccc1"},
    {256, 1, true, false, "cbffbb55400e416d3de4298d0fb19f016fea6f2e54947c4c45d70066d293b296"},
    {257, 100, false, true, "39a63b671127ee692576a836e963958ae9dd3004f77e3eac16db756777b2af98"},
    {512, 1, false, false, "8c022ccb3783e7643fdc62448d13ebdcdafd8701bd3626f553f40fd7d2093e92"},
    {512, 1, false, true, "0acfa44968b88f332c3e94583f7c982b2637ecab26c65ae9d665c78482f183c5"},
    {512, 2, true, false, "0ea31e9aa8c3957f8fb91d2aea577f7772d1af2d6ca1bf179b47784f7872f877"},
    {1000, 7, false, false, "0af24370b367158fc24769f0904bb2840a62e0feef728704fc6dcde82f620a5c"},
    {1000, 7, true, true, "661f0b3bd1c3c8aa106d615a3f382eca5584461ea63bddeb2b29a20f0eb25039"},
    {1023, 100, false, false, "60dc4bd773cd455c266699aa27563da0c46137bf76287f3608bbdb4259afe113"},
    {1024, 100, true, false, "328c2d55cd83d15e44f2e62cbde1609d6a080b13047630946c7a361f293741da"},
    {2000, 2, false, false, "7ec962cc274c84c5136599ab3a647a8a64792e7a3de041d0a983847b98c34520"},
    {2000, 1, true, true, "1da97638004ef686991d9353a973f0efa81152914599cb902088c2c9183608d7"},
    {2047, 2, false, true, "e4d0e6c8781786162566fb724cd907d8132d3f2ff2f5d82d2e07d2aca3a2b288"},
    {3000, 1, false, false, "cd989d550d77aad9618169fe1f683d5e8b2a024650778334869670de29ae9586"},
    {3000, 1, true, false, "c426160ea4f10e8352ee368d35aa5796a5cf53b01904d1f56105c27239892cb8"},
    {4000, 7, false, true, "50bd0c47620e647cc98680989e9a99f32e299c5cc3022f85d8e824edae7f2a88"},
};

// The plates users make most, factor 1, as the documents list them for
// checking a copy with sha256sum: the full-contrast sizes (size mod 4 = 2)
// and the powers of two beside them. Made from the reference definition
// (level_at), and each the sum of the file the program writes.
const plate_sum user_plate_sums[] = {
    {510, 1, false, false, "b9e12778ea523cbd8a8a14ace21c3260a96468489c96c7487fa95fe4c18f274b"},
    {510, 1, false, true, "945d540c5787d0a1433174d45dee06ff998f7b070ac5c9195a730530ecdf0642"},
    {510, 1, true, false, "aa1a6725d634ed9f3e37a9a2a826017dbd74cddb6435d0205653804373147056"},
    {510, 1, true, true, "7a3821364bcc304005f891238822bf5666f168d7b20ac4195ff168d6f4af945f"},
    {512, 1, false, false, "8c022ccb3783e7643fdc62448d13ebdcdafd8701bd3626f553f40fd7d2093e92"},
    {512, 1, false, true, "0acfa44968b88f332c3e94583f7c982b2637ecab26c65ae9d665c78482f183c5"},
    {512, 1, true, false, "8194feda7c75dae2216ec8e912ce6dc40ff566841b1ffbac1ce8a27346a535a7"},
    {512, 1, true, true, "53544a469c99f2925ac58534053af4d20886cea6d74ed5c16ee08a3dac1251e5"},
    {1022, 1, false, false, "3e9fc7f753b687f00cd140ef0736139411e51493c3cf94a0eba8032de583dd83"},
    {1022, 1, false, true, "894f1f529b27c7d3b80cb8836ab0b476c71c3fab4b94afeff8bf52f927c620fc"},
    {1022, 1, true, false, "c3c12380d9f2dc4cb9c969860964aa5027e3a5ebd21ceda38ce98543ddb19321"},
    {1022, 1, true, true, "d6909217fedbe015d106f3e482a0f9d5f87a74c9555e23893b1858f29a92454e"},
    {1024, 1, false, false, "5c062a886e3398f33f925f58c5a6b723f0fa0cee103878c722786f58d4f1c2cf"},
    {1024, 1, false, true, "fd1a0b79f4df1158ce6a9f81a39fa5c2fceae42ed19182ec45328c8c9f97b08f"},
    {1024, 1, true, false, "66f3d6f5bd7b6e8f960bd9e112d5721106a0bc8df029e3fcbdfd04ad66aab41c"},
    {1024, 1, true, true, "8c005a31176f1b64878e4647cb7fb96bdea40ae4370fe7ff08ca5710b34de902"},
    {2046, 1, false, false, "2a5b9c15d8265b9c44a8de026356e8d732404f3512122659e4347ab1361e3b58"},
    {2046, 1, false, true, "d7f0af68a01d830260f408b23aafe6d54dcce0d59a9810826fda808d66d3765a"},
    {2046, 1, true, false, "f023cb6baa0e4ddc76ed879b13912c9ecb59b61bec0119c84c9a49bcc896f0e0"},
    {2046, 1, true, true, "3b1165e3cf6e92200e2c346ddfa72d4356023d8cae503e17a2d7eae263657c73"},
    {4094, 1, false, false, "691fbe98ef98e89006b7aaca9031f4de35386e580b05e65f5d9e3c7aa6cbfd21"},
    {4094, 1, false, true, "b1eec4c422dd10e8bfbbea025069d97757032d93185831e96a3e1c527dad546a"},
    {4094, 1, true, false, "6213deadfc7f06250dd551a5a139b33055fdb63e848ddca49e8ac916f991b733"},
    {4094, 1, true, true, "e8e6319b4b41b263261fc10c40e8d966d6909a7484fd75b7d57f045c4e2eb69a"},
    {8190, 1, false, false, "4e8a2498fd65fdb648211f5972044f32a5c70998ab1569c357df7f786186afff"},
    {8190, 1, false, true, "bb0c7a77ad8653fe72643df47cf27958ce9fef4860d21c565240d604d45afcd8"},
    {8190, 1, true, false, "4fe2140d7f318d5bc26fd5e65be2c35cc4f1b55f39d225bbabd6a3055c19d712"},
    {8190, 1, true, true, "352b6645d14b2c00ad5d6fea27b247262a627550bee982e3c8200c83a5fd15ca"},
};

// Names a plate in a failure message: {512, 2, true, false} reads "size 512 factor 2 1/4 grey".
std::string describe(const plate_sum& p) {
    std::ostringstream text;
    text << "size " << p.size << " factor " << p.factor << (p.quarter ? " 1/4" : " full")
         << (p.bw ? " bw" : " grey");
    return text.str();
}

// The sum of a plate's bytes as the fast path fills its rows.
std::string fast_path_sum(const plate_sum& p) {
    const condition cond = make_condition(p.size, p.factor, p.quarter, p.bw);
    const plate_rows rows(cond);
    // A single row buffer is reused for the whole plate, so memory stays at one row even for size
    // 8190.
    std::vector<unsigned char> row(rows.row_bytes());
    sha256 sum;
    const region area = output_region(cond);
    // The digest depends on the order of the bytes, so the rows go in from top to bottom. The
    // range is half open: end_row itself is not part of the output.
    for (std::int32_t r = area.first_row; r < area.end_row; ++r) {
        rows.fill(r, 1, row.data());
        sum.add(row.data(), row.size());
    }
    return sum.hex();
}

TEST(PlateSums, FastPathGivesTheTableBytes) {
    for (const plate_sum& p : plate_sums) {
        // EXPECT lets the loop go on after a mismatch, so one run lists every plate that differs.
        // The kernel's name is in the message because the path taken can differ between builds.
        EXPECT_EQ(fast_path_sum(p), p.sum) << describe(p) << ", kernel " << fastest_row_kernel().name;
    }
}

// The two size 512 full plates stand in both tables with the same sums; a change to one table has
// to be made in the other.
TEST(PlateSums, FastPathGivesTheSumsUsersCheck) {
    for (const plate_sum& p : user_plate_sums) {
        EXPECT_EQ(fast_path_sum(p), p.sum) << describe(p) << ", kernel " << fastest_row_kernel().name;
    }
}

TEST(PlateSums, FileHoldsTheTableBytes) {
    // The whole way through the bands, the threads and the file, for a few.
    for (const plate_sum& p : plate_sums) {
        // Six entries of the table pass this filter.
        if (p.size < 2000) {
            continue;
        }
        // Declared before the stream in each round, so the stream is destroyed, and the file
        // closed, before the directory object goes.
        testing::scratch_dir dir;
        const condition cond = make_condition(p.size, p.factor, p.quarter, p.bw);
        std::ostringstream console;
        // ASSERT ends the test at the first run that fails, since there would be no complete plate
        // to read back.
        ASSERT_EQ(run_plate(cond, console), exit_done) << describe(p);
        // Binary mode keeps Windows from translating line-end bytes that occur in the plate's
        // data.
        std::ifstream file(cond.file_name, std::ios::binary);
        std::vector<char> chunk(1 << 16);
        sha256 sum;
        // A short last read sets the fail state but still delivers bytes, which gcount reports. A
        // file of 100000 bytes gives 65536 and then 34464; the second part is hashed only because
        // of the gcount test. The read after that delivers nothing and ends the loop.
        while (file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || file.gcount() > 0) {
            sum.add(reinterpret_cast<const unsigned char*>(chunk.data()),
                    static_cast<std::size_t>(file.gcount()));
        }
        // This is the sum the rows alone must give in FastPathGivesTheTableBytes, so a header or
        // any extra byte in the file would show here.
        EXPECT_EQ(sum.hex(), p.sum) << describe(p);
    }
}

}  // namespace
}  // namespace vorlane
