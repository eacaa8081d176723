package com.varkol.qelm.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.concurrent.TimeUnit;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/** A Java heap exhausted around a native call ends in OutOfMemoryError or QELMError, never a crash. */
public class MemoryPressureTest {
    @Rule
    public TemporaryFolder tmp = new TemporaryFolder();

    @Test
    public void aNativeCallOnAFullHeapThrowsNeverCrashes() throws Exception {
        Path broken = AppBuilderTest.write(tmp.getRoot().toPath(), "broken.yaml", AppBuilderTest.BROKEN_YAML);
        Path stdout = tmp.getRoot().toPath().resolve("stdout");
        Path stderr = tmp.getRoot().toPath().resolve("stderr");
        String libDir = Paths.get(System.getProperty("qelm.lib")).getParent().toString();
        String echoDir = Paths.get(System.getProperty("qelm.testjar")).getParent().resolve("native").toString();
        Process p = new ProcessBuilder(System.getProperty("qelm.java"), "-Xmx48m", "-Xcheck:jni",
                "-Djava.library.path=" + libDir + ":" + echoDir,
                "-cp", System.getProperty("qelm.jar") + ":" + System.getProperty("qelm.testjar"),
                "com.varkol.qelm.test.MemoryPressureMain", broken.toString())
                .redirectOutput(stdout.toFile()).redirectError(stderr.toFile()).start();
        assertTrue("the JVM did not end", p.waitFor(240, TimeUnit.SECONDS));
        String out = new String(Files.readAllBytes(stdout), StandardCharsets.UTF_8);
        String err = new String(Files.readAllBytes(stderr), StandardCharsets.UTF_8);
        assertEquals(out + err, 0, p.exitValue());
        assertEquals(err, "done true true\n", out);
    }
}
