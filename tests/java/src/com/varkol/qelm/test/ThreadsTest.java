package com.varkol.qelm.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.varkol.qelm.QELMAppBuilder;
import com.varkol.qelm.QELMAppRuntime;
import com.varkol.qelm.cache.QELMCacheConfig;
import com.varkol.qelm.cache.QELMCacheModule;
import com.varkol.qelm.validation.QELMValidationModule;
import com.varkol.qelm.validation.QELMValidationResult;
import java.util.Arrays;
import java.util.concurrent.CountDownLatch;
import org.junit.Test;

/** One object used from several threads; objects freed by the garbage collector. */
public class ThreadsTest {
    @Test
    public void threadsSettingOneCacheConfigWhileOthersCopyIt() throws Exception {
        char[] fill = new char[4000];
        Arrays.fill(fill, 'h');
        String longUrl = "redis://" + new String(fill) + ":6379";
        try (QELMCacheConfig config = new QELMCacheConfig()) {
            Support.onThreads(6, me -> {
                for (int i = 0; i < 3000; i++) {
                    if (me < 4) {
                        config.setRedisUrl((i + me) % 2 == 0 ? longUrl : "redis://a");
                        config.setDefaultTtlSecs(i);
                    } else {
                        try (QELMCacheModule module = new QELMCacheModule(config)) {
                            assertFalse(module.exists("key"));
                        }
                    }
                }
            });
        }
    }

    @Test
    public void closeRacingWithConfigLeavesTheBuilderClosed() throws Exception {
        char[] fill = new char[20_000_000];
        Arrays.fill(fill, 'p');
        String hugePath = new String(fill);
        for (int round = 0; round < 5; round++) {
            QELMAppBuilder builder = new QELMAppBuilder();
            CountDownLatch calling = new CountDownLatch(1);
            Support.onThreads(2, me -> {
                if (me == 0) {
                    calling.countDown();
                    try {
                        builder.withConfig(hugePath);
                    } catch (NullPointerException closedFirst) {
                        assertEquals("QELMAppBuilder pointer is null", closedFirst.getMessage());
                    }
                } else {
                    calling.await();
                    builder.close();
                    assertEquals(0, builder.handle());
                }
            });
            assertEquals("round " + round, 0, builder.handle());
        }
    }

    @Test
    public void threadsExtendingOneBuilderNeverFindItGone() throws Exception {
        try (QELMAppBuilder builder = new QELMAppBuilder()) {
            Support.onThreads(4, me -> {
                for (int i = 0; i < 500; i++) {
                    builder.withConfig("missing-" + me + "-" + i + ".yaml");
                    assertNotEquals(0, builder.handle());
                }
            });
            // Missing files are skipped: the builder with its 2000 paths builds.
            try (QELMAppRuntime runtime = builder.build()) {
                assertFalse(runtime.isRunning());
            }
        }
    }

    /** True once {@code handle} is refused: its object was freed. */
    private static boolean freed(long handle) {
        try {
            QELMValidationResult.isValid(handle);
            return false;
        } catch (IllegalArgumentException e) {
            return true;
        }
    }

    @Test
    public void unclosedObjectsAreFreedOnceUnreachable() throws Exception {
        long[] handles = new long[20_000];
        for (int i = 0; i < handles.length; i++) {
            QELMValidationResult result = QELMValidationModule.validateEmail("user" + i + "@example.com");
            assertTrue(result.isValid());
            handles[i] = result.handle();
        }
        long left = handles.length;
        for (int i = 0; i < 600 && left > 0; i++) {
            System.gc();
            Thread.sleep(100);
            left = Arrays.stream(handles).filter(h -> !freed(h)).count();
        }
        assertEquals(0, left);
    }
}
