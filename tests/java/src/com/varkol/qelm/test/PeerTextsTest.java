package com.varkol.qelm.test;

import static com.varkol.qelm.test.Support.assertThrowsMessage;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import com.varkol.qelm.QELMAppBuilder;
import com.varkol.qelm.QELMError;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/**
 * A configuration file in each format whose path or content holds each hostile text: the build's error has no
 * raw control character, no replacement character where the text was UTF-8, and at most 4,096 bytes as UTF-8.
 */
public class PeerTextsTest {
    @Rule
    public TemporaryFolder tmp = new TemporaryFolder();

    static final String EMOJI = "\ud83d\ude00";

    static Map<String, byte[]> contentTexts() {
        Map<String, byte[]> t = new LinkedHashMap<>();
        t.put("ESC and LF", "ERR \u001b[31mred\u001b[0m\n2026-01-01 INFO forged".getBytes(StandardCharsets.UTF_8));
        t.put("C1", "ERR \u0085next \u009bcsi \u009f".getBytes(StandardCharsets.UTF_8));
        t.put("DEL", "ERR \u007fdel\u007f".getBytes(StandardCharsets.UTF_8));
        t.put("invalid UTF-8", new byte[] {'E', 'R', 'R', ' ', 'c', 'a', 'f', (byte) 0xE9, ' ', (byte) 0xFF});
        t.put("straddle", ("ERR " + EMOJI.repeat(5000)).getBytes(StandardCharsets.UTF_8));
        t.put("straddle+1", ("ERR x" + EMOJI.repeat(5000)).getBytes(StandardCharsets.UTF_8));
        t.put("1 MB", ("ERR " + "x".repeat(1 << 20)).getBytes(StandardCharsets.UTF_8));
        return t;
    }

    /** A path's names: no NUL, no slash (a path Java cannot encode, a lone surrogate's, it refuses itself). */
    static Map<String, String> pathTexts() {
        Map<String, String> t = new LinkedHashMap<>();
        t.put("ESC and LF", "\u001b[31mred\u001b[0m\n2026-01-01 INFO forged");
        t.put("C1", "\u0085next \u009bcsi \u009f");
        t.put("DEL", "\u007fdel\u007f");
        t.put("straddle", EMOJI.repeat(60));
        t.put("straddle+1", "x" + EMOJI.repeat(60));
        return t;
    }

    // A piece of each path, as the error shows it.
    static final Map<String, String> SHOWN = Map.of("ESC and LF", "\\x1b[31mred\\x1b[0m\\n2026", "C1",
            "\\u0085next", "DEL", "\\x7fdel\\x7f", "straddle", EMOJI, "straddle+1", "x" + EMOJI);

    // The contents each format refuses: the head, the text, the tail.
    static final String[][] FORMATS = {{"yaml", "a: [", "]\n: x"}, {"toml", "a = ", "\n"}, {"json", "[", ""}};

    static List<String> rawControls(String s) {
        List<String> out = new ArrayList<>();
        for (int i = 0; i < s.length(); ++i) {
            char c = s.charAt(i);
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) out.add(Integer.toHexString(c));
        }
        return out;
    }

    static void assertSafe(String what, String text, boolean wasUtf8) {
        String head = text.length() > 200 ? text.substring(0, 200) : text;
        assertEquals(what + ": " + head, List.of(), rawControls(text));
        assertTrue(what, text.getBytes(StandardCharsets.UTF_8).length < 4096);
        if (wasUtf8) assertFalse(what + ": " + head, text.contains("\ufffd"));
        for (int i = 0; i < text.length(); ++i) {
            char c = text.charAt(i);
            if (Character.isHighSurrogate(c) && (i + 1 == text.length() || !Character.isLowSurrogate(text.charAt(i + 1))))
                throw new AssertionError(what + ": a lone surrogate");
        }
    }

    static String buildError(String what, Path config) {
        try (QELMAppBuilder builder = new QELMAppBuilder().withConfig(config.toString())) {
            QELMError e = assertThrowsMessage(QELMError.class, null, builder::build);
            return e.getMessage();
        }
    }

    @Test
    public void hostileContentInEveryFormat() throws IOException {
        for (Map.Entry<String, byte[]> t : contentTexts().entrySet()) {
            for (String[] f : FORMATS) {
                String what = t.getKey() + ", " + f[0] + " content";
                ByteArrayOutputStream content = new ByteArrayOutputStream();
                content.write(f[1].getBytes(StandardCharsets.UTF_8));
                content.write(t.getValue());
                content.write(f[2].getBytes(StandardCharsets.UTF_8));
                Path config = Files.write(tmp.newFolder().toPath().resolve("qlm." + f[0]), content.toByteArray());
                assertSafe(what, buildError(what, config), !t.getKey().equals("invalid UTF-8"));
            }
        }
    }

    @Test
    public void hostilePathInEveryFormat() throws IOException {
        for (Map.Entry<String, String> t : pathTexts().entrySet()) {
            for (String[] f : FORMATS) {
                Path folder = tmp.newFolder().toPath().resolve(t.getValue());
                Path deep = folder;
                for (int i = 0; i < 15; ++i) deep = deep.resolve(t.getValue()); // past every bound, within PATH_MAX
                for (Path dir : new Path[] {folder, deep}) {
                    String what = t.getKey() + ", a " + f[0] + " file's path" + (dir == deep ? ", deep" : "");
                    Files.createDirectories(dir);
                    Path config = Files.write(dir.resolve("qlm." + f[0]), f[1].getBytes(StandardCharsets.UTF_8));
                    String error = buildError(what, config);
                    assertSafe(what, error, true);
                    assertTrue(what + ": " + error, error.contains(SHOWN.get(t.getKey())));
                    Path notAFile = Files.createDirectories(dir.resolve("folder." + f[0]));
                    error = buildError(what, notAFile);
                    assertSafe(what + ", a folder", error, true);
                    assertTrue(what + ", a folder: " + error, error.contains(SHOWN.get(t.getKey())));
                }
            }
        }
    }
}
