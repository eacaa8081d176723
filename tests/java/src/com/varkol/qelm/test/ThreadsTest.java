package com.varkol.qelm.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.varkol.qelm.NativeHandle;
import com.varkol.qelm.QELMAppBuilder;
import com.varkol.qelm.QELMAppRuntime;
import com.varkol.qelm.QELMConfig;
import com.varkol.qelm.cache.QELMCacheConfig;
import com.varkol.qelm.cache.QELMCacheModule;
import com.varkol.qelm.cache.QELMCacheStats;
import com.varkol.qelm.validation.QELMValidationModule;
import com.varkol.qelm.validation.QELMValidationResult;
import com.varkol.qelm.validation.QELMValidatorBuilder;
import java.util.Arrays;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.function.Supplier;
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

    /** A call on an object of one class. */
    interface Call<T> {
        void run(T object);
    }

    /**
     * One thread calls {@code call} on a fresh object until it is refused as closed while another
     * closes it: every failure is the refusal of a closed object, and close leaves it closed.
     */
    private static <T extends NativeHandle> void closeRacing(String name, Supplier<T> make, Call<T> call)
            throws Exception {
        for (int round = 0; round < 100; round++) {
            T object = make.get();
            CountDownLatch calling = new CountDownLatch(1);
            Support.onThreads(2, me -> {
                if (me == 1) {
                    calling.await();
                    object.close();
                    assertEquals(0, object.handle());
                    return;
                }
                calling.countDown();
                for (;;) {
                    try {
                        call.run(object);
                    } catch (NullPointerException closed) {
                        // a call that close() overtook included
                        assertEquals(name + " pointer is null", closed.getMessage());
                        return;
                    }
                }
            });
            assertEquals(name + " round " + round, 0, object.handle());
            object.close();  // a second close does nothing
        }
    }

    @Test
    public void closeRacingEveryCallOnOneObject() throws Exception {
        closeRacing("QELMCacheConfig", QELMCacheConfig::new, c -> c.setRedisUrl("redis://racing:6379"));
        closeRacing("QELMCacheConfig", QELMCacheConfig::new, c -> c.setEnabled(true));
        closeRacing("QELMCacheConfig", QELMCacheConfig::new, c -> c.setBackendType(1));
        closeRacing("QELMCacheConfig", QELMCacheConfig::new, c -> c.setDefaultTtlSecs(5));
        closeRacing("QELMCacheConfig", QELMCacheConfig::new, c -> new QELMCacheModule(c).close());
        Supplier<QELMCacheModule> module = () -> {
            try (QELMCacheConfig c = new QELMCacheConfig()) {
                return new QELMCacheModule(c);
            }
        };
        closeRacing("QELMCacheModule", module, m -> assertEquals(null, m.get("k")));
        closeRacing("QELMCacheModule", module, m -> assertFalse(m.exists("k")));
        closeRacing("QELMCacheModule", module, m -> m.getStats().close());
        closeRacing("QELMCacheModule", module, m -> {
            try {
                m.set("k", "v");
            } catch (UnsupportedOperationException live) {
                // refused on a live module
            }
        });
        Supplier<QELMCacheStats> stats = () -> {
            try (QELMCacheModule m = module.get()) {
                return m.getStats();
            }
        };
        closeRacing("QELMCacheStats", stats, s -> assertEquals(0, s.getHits() + s.getMisses()));
        closeRacing("QELMConfig", QELMConfig::new, c -> assertEquals(null, c.get("app.name")));
        closeRacing("QELMValidationResult", () -> QELMValidationModule.validateEmail("a@example.com"),
                r -> assertTrue(r.isValid()));
        closeRacing("QELMAppBuilder", QELMAppBuilder::new, b -> b.withConfig("missing.yaml"));
        closeRacing("QELMAppBuilder", QELMAppBuilder::new, b -> b.build().close());
        closeRacing("QELMAppRuntime", () -> new QELMAppBuilder().build(), r -> assertFalse(r.isRunning()));
        closeRacing("QELMValidatorBuilder", () -> new QELMValidatorBuilder("field"), v -> {
            try {
                v.build();
            } catch (IllegalArgumentException built) {
                // the second build finds the validator the first made
                assertEquals("invalid QELMValidatorBuilder handle", built.getMessage());
            }
        });
    }

    /**
     * Objects reachable only from the expression that uses them, while the collector runs: the
     * cleaner never frees one during its call (that would be refused as an invalid handle).
     */
    @Test
    public void cleanerNeverFreesAnObjectDuringItsCall() throws Exception {
        AtomicBoolean done = new AtomicBoolean(false);
        Support.onThreads(5, me -> {
            if (me == 4) {
                while (!done.get()) {
                    System.gc();
                    Thread.sleep(1);
                }
                return;
            }
            try {
                for (int i = 0; i < 20_000; i++) {
                    switch ((i + me) % 4) {
                        case 0 -> assertFalse(new QELMCacheModule(new QELMCacheConfig()).exists("k"));
                        case 1 -> assertTrue(QELMValidationModule.validateEmail("u" + i + "@example.com").isValid());
                        case 2 -> assertEquals(null, new QELMConfig().get("app.name"));
                        default -> assertEquals(0, new QELMCacheModule(new QELMCacheConfig()).getStats().getMisses());
                    }
                }
            } finally {
                done.set(true);
            }
        });
    }
}
