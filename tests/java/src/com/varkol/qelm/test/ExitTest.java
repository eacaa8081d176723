package com.varkol.qelm.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.concurrent.TimeUnit;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/** System.exit, however it comes, while calls of the binding run on other threads: the JVM ends with its status. */
public class ExitTest {
    @Rule
    public TemporaryFolder tmp = new TemporaryFolder();

    @Test
    public void theJvmEndsWithItsStatusWhileCallsRun() throws Exception {
        Path dir = tmp.getRoot().toPath();
        StringBuilder yaml = new StringBuilder("fs:\n  app_data_root: \"" + dir.resolve("data") + "\"\n"
                + "log:\n  console_enabled: false\nfill:\n");
        for (int i = 0; i < 20_000; i++) {
            yaml.append("  k").append(i).append(": ").append(i).append('\n');
        }
        Path config = AppBuilderTest.write(dir, "qlm.yaml", yaml.toString());
        String libDir = Paths.get(System.getProperty("qelm.lib")).getParent().toString();
        Object[][] modes = {{"exit", 7}, {"thread", 7}, {"hook", 7}, {"halt", 7}, {"return", 0}, {"sigterm", 143}};
        for (Object[] m : modes) {
            for (int round = 0; round < 3; round++) {
                String what = m[0] + " round " + round;
                Path err = dir.resolve("stderr");
                Process p = new ProcessBuilder(System.getProperty("qelm.java"), "-Djava.library.path=" + libDir,
                        "-cp", System.getProperty("qelm.jar") + ":" + System.getProperty("qelm.testjar"),
                        "com.varkol.qelm.test.ExitMain", (String) m[0], config.toString())
                        .directory(dir.toFile()).redirectError(err.toFile()).start();
                try {
                    if (m[0].equals("sigterm")) {
                        BufferedReader out = new BufferedReader(
                                new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
                        assertEquals(what, "ready", out.readLine());
                        p.destroy(); // SIGTERM
                    }
                    assertTrue(what + ": the JVM did not end", p.waitFor(120, TimeUnit.SECONDS));
                } finally {
                    p.destroyForcibly();
                }
                String text = new String(Files.readAllBytes(err), StandardCharsets.UTF_8);
                assertEquals(what + ": " + text, (int) m[1], p.exitValue());
                assertFalse(what + ": " + text, text.contains("fatal error") || text.contains("terminate called"));
            }
        }
    }
}
