-- A new username is taken when it only looks like a name taken already: the same letters
-- in another script (Cyrillic or Greek look-alikes, the Latin alpha, the dotless i), in their
-- fullwidth, ligature or superscript forms, or in another case. Names are compared by their
-- skeleton: the compatibility form (NFKC), the look-alike letters of other scripts read as
-- the Latin letters they look like, in lower case; otherwise a stranger could take the name
-- of someone's contact in search, friend requests and invitations. Names taken earlier stay
-- as they are, and each new name is compared with their skeletons too.

create or replace function public.username_skeleton(p_name text)
returns text
language sql
immutable
strict
parallel safe
set search_path = ''
as $$
    -- The look-alikes are read before the compatibility form too, since it turns some of them
    -- (the lunate sigmas) into letters that no longer look like Latin ones.
    select lower(pg_catalog.translate(
        normalize(pg_catalog.translate(btrim(p_name), 'АаВвЬьСсԀԁЕеНнҺһІіЈјКкӀӏМмОоРрԚԛЅѕТтѴѵԜԝХхУуҮүΑαΒβϹϲΕεΗηΙιͿϳΚκΜΝνΟοΡρΤτυΥωΧχΖɑⱭɡıɩȷ', 'aabbbbccddeehhhhiijjkkllmmooppqqssttvvwwxxyyyyaabbcceehniijjkkmnvooppttuywxxzaagiij'), NFKC),
        'АаВвЬьСсԀԁЕеНнҺһІіЈјКкӀӏМмОоРрԚԛЅѕТтѴѵԜԝХхУуҮүΑαΒβϹϲΕεΗηΙιͿϳΚκΜΝνΟοΡρΤτυΥωΧχΖɑⱭɡıɩȷ', 'aabbbbccddeehhhhiijjkkllmmooppqqssttvvwwxxyyyyaabbcceehniijjkkmnvooppttuywxxzaagiij'));
$$;
-- Asked by the sign-up and the availability check, which run as their owner.
revoke all on function public.username_skeleton(text) from public, anon, authenticated, service_role;

alter table public.username_claims add column if not exists username_skeleton text;
update public.username_claims c
   set username_skeleton = public.username_skeleton(coalesce((select p.username from public.profiles p
                                                               where p.id = c.user_id), c.username_key))
 where c.username_skeleton is null;
create index if not exists username_claims_skeleton on public.username_claims (username_skeleton);

-- Every claim carries its skeleton; a claim whose skeleton is taken fails as a taken name does.
create or replace function public.username_claims_refuse_look_alikes()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
    new.username_skeleton := coalesce(new.username_skeleton, public.username_skeleton(new.username_key));
    -- Two sign-ups of look-alike names at once: the second sees the first.
    perform pg_advisory_xact_lock(hashtext('username:' || new.username_skeleton));
    if exists (select 1 from public.username_claims c where c.username_skeleton = new.username_skeleton) then
        raise exception 'the username looks like one taken already' using errcode = 'unique_violation';
    end if;
    return new;
end;
$$;
revoke all on function public.username_claims_refuse_look_alikes() from public, anon, authenticated;

drop trigger if exists username_claims_refuse_look_alikes on public.username_claims;
create trigger username_claims_refuse_look_alikes
    before insert on public.username_claims
    for each row execute function public.username_claims_refuse_look_alikes();

-- The sign-up's claim takes its skeleton from the name as written, whose capitals tell some
-- look-alikes apart (the Greek capital eta looks like an H, its small letter like an n).
create or replace function public.handle_new_user() returns trigger
  language plpgsql
  security definer
  set search_path = ''
as $$
declare
  v_local    text := split_part(coalesce(new.email, ''), '@', 1);
  v_given    text := new.raw_user_meta_data ->> 'username';
  v_username text := coalesce(v_given, v_local);
begin
  if lower(v_username) <> lower(v_local) then
    raise exception 'the username must be the local part of the email address' using errcode = '22023';
  end if;
  if v_username ~ '[[:space:][:cntrl:]\u00ad\u034f\u061c\u115f\u1160\u17b4\u17b5\u180e\u200b-\u200f\u202a-\u202e\u2060-\u206f\u3164\ufe00-\ufe0f\ufeff\uffa0]'
     or char_length(v_username) not between 3 and 30 then
    raise exception 'the username must have 3 to 30 visible characters' using errcode = '22023';
  end if;
  -- A name taken already, or one that looks like it, fails here with a unique violation.
  insert into public.username_claims (username_key, user_id, username_skeleton)
    values (lower(v_username), new.id, public.username_skeleton(v_username));
  insert into public.profiles (id, username, display_name, avatar_url)
    values (new.id,
            v_username,
            coalesce(nullif(new.raw_user_meta_data ->> 'name', ''), v_username),
            nullif(new.raw_user_meta_data ->> 'avatar_url', ''));
  return new;
end
$$;
revoke all on function public.handle_new_user() from public, anon, authenticated;

create or replace function public.is_username_available(p_username text) returns boolean
  language sql
  stable
  security definer
  set search_path = ''
as $$
  select coalesce(btrim(p_username), '') <> ''
     and not exists (select 1 from public.username_claims
                     where username_key = lower(btrim(p_username))
                        or username_skeleton = public.username_skeleton(p_username))
$$;
revoke all on function public.is_username_available(text) from public;
grant execute on function public.is_username_available(text) to anon, authenticated, service_role;
