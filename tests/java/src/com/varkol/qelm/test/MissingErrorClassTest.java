package com.varkol.qelm.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Collections;
import java.util.concurrent.TimeUnit;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/** Without com/varkol/qelm/QELMError the throw fails: one stderr line, and FindClass's error reaches Java. */
public class MissingErrorClassTest {
    @Rule
    public TemporaryFolder tmp = new TemporaryFolder();

    @Test
    public void aFailedThrowPrintsTheLineAndJavaGetsNoClassDefFoundError() throws Exception {
        Path classes = tmp.newFolder("classes").toPath();
        try (JarFile jar = new JarFile(System.getProperty("qelm.jar"))) {
            for (JarEntry e : Collections.list(jar.entries())) {
                if (e.isDirectory() || e.getName().equals("com/varkol/qelm/QELMError.class")) {
                    continue;
                }
                Path out = classes.resolve(e.getName());
                Files.createDirectories(out.getParent());
                try (InputStream in = jar.getInputStream(e)) {
                    Files.copy(in, out);
                }
            }
        }
        Path broken = AppBuilderTest.write(tmp.getRoot().toPath(), "broken.yaml", AppBuilderTest.BROKEN_YAML);
        Path stdout = tmp.getRoot().toPath().resolve("stdout");
        Path stderr = tmp.getRoot().toPath().resolve("stderr");
        String libDir = Paths.get(System.getProperty("qelm.lib")).getParent().toString();
        Process p = new ProcessBuilder(System.getProperty("qelm.java"), "-Djava.library.path=" + libDir,
                "-cp", classes + ":" + System.getProperty("qelm.testjar"),
                "com.varkol.qelm.test.MissingErrorClassMain", broken.toString())
                .redirectOutput(stdout.toFile()).redirectError(stderr.toFile()).start();
        assertTrue("the JVM did not end", p.waitFor(60, TimeUnit.SECONDS));
        assertEquals(0, p.exitValue());
        String out = new String(Files.readAllBytes(stdout), StandardCharsets.UTF_8);
        String err = new String(Files.readAllBytes(stderr), StandardCharsets.UTF_8);
        assertTrue(out, out.startsWith("java.lang.NoClassDefFoundError: com/varkol/qelm/QELMError"));
        assertTrue(err, err.contains("Failed to throw Java exception: a Java exception was raised while looking up"
                + " the class com/varkol/qelm/QELMError\n"));
    }
}
