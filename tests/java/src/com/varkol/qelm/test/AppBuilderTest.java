package com.varkol.qelm.test;

import static com.varkol.qelm.test.Support.assertThrowsMessage;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.varkol.qelm.QELMAppBuilder;
import com.varkol.qelm.QELMAppRuntime;
import com.varkol.qelm.QELMError;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/** Builder handles: withConfig and build consume them; configuration errors reach Java. */
public class AppBuilderTest {
    @Rule
    public TemporaryFolder tmp = new TemporaryFolder();

    static final String BROKEN_YAML = "app:\n  name: [unclosed\n";

    static Path write(Path dir, String name, String text) throws IOException {
        Files.createDirectories(dir);
        return Files.write(dir.resolve(name), text.getBytes(StandardCharsets.UTF_8));
    }

    /** A valid file that keeps the application's data and log under {@code dataDir}. */
    static Path validConfig(Path dir, Path dataDir) throws IOException {
        return write(dir, "qlm.yaml", "fs:\n  app_data_root: \"" + dataDir + "\"\nlog:\n  console_enabled: false\n");
    }

    private static void refusedBuilder(long handle) {
        assertThrowsMessage(IllegalArgumentException.class, "invalid QELMAppBuilder handle",
                () -> QELMAppBuilder.withConfig(handle, "x.yaml"));
        assertThrowsMessage(IllegalArgumentException.class, "invalid QELMAppBuilder handle",
                () -> QELMAppBuilder.build(handle));
    }

    @Test
    public void withConfigTwiceThenBuildReadsBothPathsInOrder() throws IOException {
        Path dir = tmp.getRoot().toPath();
        Path good = validConfig(dir.resolve("good"), dir.resolve("data"));
        Path broken1 = write(dir, "broken1.yaml", BROKEN_YAML);
        Path broken2 = write(dir, "broken2.yaml", BROKEN_YAML);

        // The first file loads, the second fails: both were read.
        long b0 = QELMAppBuilder.new0();
        long b1 = QELMAppBuilder.withConfig(b0, good.toString());
        long b2 = QELMAppBuilder.withConfig(b1, broken1.toString());
        refusedBuilder(b0);
        refusedBuilder(b1);
        QELMError e = assertThrowsMessage(QELMError.class, null, () -> QELMAppBuilder.build(b2));
        assertTrue(e.getMessage(), e.getMessage().startsWith("YAML error: " + broken1 + ": "));
        refusedBuilder(b2);

        // Of two broken files the first one listed fails the build.
        long c = QELMAppBuilder.withConfig(QELMAppBuilder.withConfig(QELMAppBuilder.new0(), broken2.toString()),
                broken1.toString());
        e = assertThrowsMessage(QELMError.class, null, () -> QELMAppBuilder.build(c));
        assertTrue(e.getMessage(), e.getMessage().startsWith("YAML error: " + broken2 + ": "));
    }

    @Test
    public void configurationThatIsNotUtf8ThrowsTheIoErrorWithItsPlace() throws IOException {
        Path dir = Files.createDirectories(tmp.getRoot().toPath().resolve("latin1"));
        Path config = Files.write(dir.resolve("qlm.toml"), new byte[] {'a', ' ', '=', ' ', '1', '\r', '\n', 'k', ' ',
                '=', ' ', '"', 'c', 'a', 'f', (byte) 0xE9, '"', '\n'});
        try (QELMAppBuilder builder = new QELMAppBuilder().withConfig(config.toString())) {
            assertThrowsMessage(QELMError.class, "IO error: I/O operation failed: " + config
                    + ": stream did not contain valid UTF-8 at line 2 column 9", builder::build);
        }
    }

    @Test
    public void brokenYamlThrowsTheErrorTextWithAnEmojiInThePathIntact() throws IOException {
        Path broken = write(tmp.getRoot().toPath().resolve("conf-\ud83d\ude00-\u00e9"), "qlm.yaml", BROKEN_YAML);
        try (QELMAppBuilder builder = new QELMAppBuilder().withConfig(broken.toString())) {
            QELMError e = assertThrowsMessage(QELMError.class, null, builder::build);
            assertTrue(e.getMessage(), e.getMessage().startsWith("YAML error: " + broken + ": "));
            assertTrue(e.getMessage().length() > ("YAML error: " + broken + ": ").length());
            // The builder is gone: the wrapper holds no handle any more.
            assertEquals(0, builder.handle());
        }
    }

    @Test
    public void validBuildGivesARuntimeThatIsNotRunning() throws IOException {
        Path dir = tmp.getRoot().toPath();
        Path config = validConfig(dir, dir.resolve("data"));
        long builder = QELMAppBuilder.withConfig(QELMAppBuilder.new0(), config.toString());
        long runtime = QELMAppBuilder.build(builder);
        assertNotEquals(0, runtime);
        refusedBuilder(builder);
        assertFalse(QELMAppRuntime.isRunning(runtime));
        QELMAppRuntime.shutdown(runtime);
        assertFalse(QELMAppRuntime.isRunning(runtime));
        QELMAppRuntime.free0(runtime);
        assertThrowsMessage(IllegalArgumentException.class, "invalid QELMAppRuntime handle",
                () -> QELMAppRuntime.isRunning(runtime));
        QELMAppRuntime.free0(runtime);

        try (QELMAppRuntime app = new QELMAppBuilder().withConfig(config.toString()).build()) {
            assertFalse(app.isRunning());
        }
    }

    @Test
    public void aPathHoldingANulByteNamesNoFile() throws IOException {
        Path dir = tmp.getRoot().toPath();
        Path subdir = Files.createDirectories(dir.resolve("d"));
        // A configuration the build refuses, once under a name the load does not read.
        String refused = "{\"fs\": {\"app_data_root\": \"a\\u0000b\"}, \"log\": {\"console_enabled\": false}}";
        Path plain = write(dir, "plain.txt", refused);
        Path json = write(dir, "refused.json", refused);
        for (String path : new String[] {subdir + "\0x", plain + "\0.json", json + "\0"}) {
            // Skipped as a missing file is.
            try (QELMAppRuntime app = new QELMAppBuilder().withConfig(path).build()) {
                assertFalse(app.isRunning());
            }
            // And the paths after it are read.
            QELMAppBuilder next = new QELMAppBuilder().withConfig(path).withConfig(json.toString());
            QELMError e = assertThrowsMessage(QELMError.class, null, next::build);
            assertTrue(e.getMessage(), e.getMessage().contains("must not contain a NUL byte"));
        }
    }

    @Test
    public void builderFreedUnbuiltIsGone() {
        long builder = QELMAppBuilder.new0();
        assertNotEquals(0, builder);
        QELMAppBuilder.free0(builder);
        refusedBuilder(builder);
        QELMAppBuilder.free0(builder);
    }
}
