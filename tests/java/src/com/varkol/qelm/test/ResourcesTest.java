package com.varkol.qelm.test;

import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.varkol.qelm.QELMAppBuilder;
import com.varkol.qelm.QELMAppRuntime;
import com.varkol.qelm.QELMConfig;
import com.varkol.qelm.cache.QELMCacheConfig;
import com.varkol.qelm.cache.QELMCacheModule;
import com.varkol.qelm.cache.QELMCacheStats;
import com.varkol.qelm.log.QELMLogger;
import com.varkol.qelm.validation.QELMValidationModule;
import com.varkol.qelm.validation.QELMValidationResult;
import java.nio.file.Path;
import java.util.Set;
import java.util.concurrent.atomic.AtomicLongArray;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/** Writer threads end with their loggers; handles survive racing threads. */
public class ResourcesTest {
    @Rule
    public TemporaryFolder tmp = new TemporaryFolder();

    @Test
    public void loggerAndBuildCyclesLeaveNoThreadOrOpenFile() throws Exception {
        Path dir = tmp.getRoot().toPath();
        String config = AppBuilderTest.validConfig(dir, dir.resolve("data")).toString();
        // One cycle each first, so that what the JVM loads once is loaded.
        QELMLogger.free0(QELMLogger.new0());
        QELMAppRuntime.free0(QELMAppBuilder.build(QELMAppBuilder.withConfig(QELMAppBuilder.new0(), config)));
        int threads = Support.settleThreads(0, 5);  // what the JVM runs once it is quiet
        long files = Support.openFiles();

        // The JVM's own threads come and go: a new id is looked for, not a count.
        Set<Integer> beside = Support.threadIds();
        long logger = QELMLogger.new0();
        Set<Integer> started = Support.threadIds();
        started.removeAll(beside);
        assertFalse("the logger starts its writer", started.isEmpty());
        QELMLogger.free0(logger);
        for (int i = 1; i < 100; i++) {
            try (QELMLogger l = new QELMLogger()) {
                assertTrue(l.handle() != 0);
            }
        }
        for (int i = 0; i < 20; i++) {
            long runtime = QELMAppBuilder.build(QELMAppBuilder.withConfig(QELMAppBuilder.new0(), config));
            QELMAppRuntime.free0(runtime);
        }
        int after = Support.settleThreads(threads, 90);
        assertTrue("threads " + threads + " -> " + after, after <= threads);
        long filesAfter = Support.settleFiles(files, 90);
        assertTrue("open files " + files + " -> " + filesAfter, filesAfter <= files);
    }

    @Test
    public void eightThreadsCreateUseAndFreeRacingFree() throws Exception {
        final int workers = 8;
        final int rounds = 2000;
        AtomicLongArray shared = new AtomicLongArray(workers);
        try {
            Support.onThreads(workers, me -> {
                for (int i = 0; i < rounds; i++) {
                    // Own handles, created, used and freed.
                    long result = QELMValidationModule.nativeValidateEmail("user" + i + "@example.com");
                    if (!QELMValidationResult.isValid(result)) {
                        throw new AssertionError("valid address refused");
                    }
                    QELMValidationResult.free0(result);
                    long cache = QELMCacheConfig.new0();
                    long module = QELMCacheModule.new0(cache);
                    QELMCacheConfig.free0(cache);
                    long stats = QELMCacheModule.getStats(module);
                    QELMCacheStats.free0(stats);
                    QELMCacheModule.free0(module);
                    // A shared handle: publish one, and call on and free a neighbour's.
                    QELMConfig.free0(shared.getAndSet(me, QELMConfig.new0()));
                    long other = shared.get((me + 1) % workers);
                    try {
                        assertNull(QELMConfig.get(other, "key"));
                    } catch (IllegalArgumentException | NullPointerException expected) {
                        // freed (or not yet published) by its owner meanwhile
                    }
                    if (i % 3 == 0) {
                        QELMConfig.free0(shared.getAndSet((me + 1) % workers, 0));
                    }
                }
            });
        } finally {
            for (int w = 0; w < workers; w++) {
                QELMConfig.free0(shared.getAndSet(w, 0));
            }
        }
    }
}
